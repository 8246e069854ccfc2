#pragma once
// The desktop host on GTK 3 and WebKitGTK: labelled windows each holding one web view, the
// mewlark:// scheme served from the embedded table under the page's policy header, the command
// bridge (labels taken from the receiving view), the event bridge, one shared web context and
// data folder, and navigation locked to our own origin.
//
// Every method runs on the GTK main thread except events() and post, which any thread may call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/event_emitter.h"
#include "mewlark/host/app_context.h"
#include "mewlark/host/command_sink.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mewlark::host {

enum class WindowEvent { Resized, Moved, ScaleFactorChanged, ThemeChanged, FocusGained, FocusLost,
                         CloseRequested, Destroyed };

// What a new window looks like; the web view loads `page` from our origin.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";
  std::string title;
  int width = 800, height = 600;  // logical
  std::optional<std::pair<int, int>> min_size, max_size;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<std::array<uint8_t, 4>> background_rgba;  // window and web view
  // The window is shown as soon as it is made. An opaque one then paints without compositing
  // where there is no GPU; a view that never composites runs its page only once shown.
  bool shown_when_made = false;
  // The host draws the page's moving sprites over the web view (the bar: a sprite's step then
  // costs no work of the web engine). The page learns it from its bridge.
  bool host_draws_sprites = false;
  // Sprites shown as plain boxes, the host's over the page's (a test's view of who draws where).
  bool sprite_probe = false;
};
WindowSpec spec_from_config(const WindowConfig& config);

class WebViewHost final {
 public:
  // `data_dir` holds the shared web storage (local storage survives restarts).
  WebViewHost(const AppContext& context, std::filesystem::path data_dir);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  void set_command_sink(std::shared_ptr<CommandSink> sink);

  // Creates the windows the context defines for the start (hidden unless defined visible).
  void create_configured_windows();
  // Creates a window; a later window shares the web process of the first one.
  std::expected<GtkWindow*, std::string> create_window(const WindowSpec& spec);

  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  std::vector<std::string> labels() const;

  // Window-event handler for a label (one per window; replaces an earlier one).
  void on_window_event(std::string_view label, std::function<void(WindowEvent)> handler);

  // Event bridge: the application's change feed (change_feed.h), delivered by evaluating the
  // dispatch in the addressed windows' pages (queued until a page has loaded). Safe from any thread.
  EventEmitter& events();

  // Runs `work` on the main thread, always queued.
  static void post(std::function<void()> work);
  // Ends the event loop and the process with the code.
  [[noreturn]] static void exit_process(int code);

  const AppContext& context() const { return context_; }

  struct Impl;

 private:
  const AppContext& context_;
  std::unique_ptr<Impl> impl_;
};

// The script installed before the page's own scripts: window.__MEWLARK_BRIDGE__.
std::string_view bridge_script();

// The reserved message by which the page says that the left press just made lies on one of its
// drag regions (its style decides); the host then moves the window as the pointer moves on with
// the button held (DragGesture).
inline constexpr std::string_view kDragRegionPressedMessage = "__mewlark_drag_region_pressed";
// The reserved message by which the bridge tells the host that the page listens to an event.
inline constexpr std::string_view kListenMessage = "__mewlark_listen";
// The script that delivers one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);
// True for addresses of our own origin (the only place windows may navigate to).
bool is_own_origin(std::string_view uri);
// True for an http or https address with a host: the only links the views hand to the browser.
bool is_browser_link(std::string_view uri);
// Opens an http(s) address in the user's browser with xdg-open (one argument, no shell; not
// waited for). Error: any other address, or xdg-open could not be started.
std::expected<void, std::string> open_in_browser(std::string_view uri);
// The path of a mewlark:// address ("/index.html" for "mewlark://localhost/index.html?x=1").
std::string uri_path(std::string_view uri);

}  // namespace mewlark::host
