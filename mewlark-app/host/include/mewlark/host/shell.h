#pragma once
// The application shell on the desktop host: the bar window's placement, repair, size and hover
// probe, the settings window, the attention panel, the tray, and the window commands the page
// calls. Everything here runs on the GTK main thread unless its comment says otherwise.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/host/geometry.h"
#include "mewlark/host/webview_host.h"

typedef struct _GtkMenu GtkMenu;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace mewlark::updates {
class UpdateService;
}

namespace mewlark::host {

inline constexpr std::string_view kBarLabel = "main";
inline constexpr std::string_view kSettingsLabel = "settings";

// What the shell works with: the host (windows, events) and the shared state.
struct Shell {
  Shell(WebViewHost& host_ref, std::shared_ptr<AppState> shared_state)
      : host(host_ref), state(std::move(shared_state)) {}

  WebViewHost& host;
  std::shared_ptr<AppState> state;
  GtkMenu* tray_menu = nullptr;  // set once the tray is built
  void* tray_indicator = nullptr;  // the tray icon (an AppIndicator), set once the tray is built
  GtkWidget* tray_down_item = nullptr;  // the menu's line that says the bar is down, shown only then
  bool tray_own_icons = false;  // the tray's pictures are written where the indicator finds them
  bool bar_down = false;  // the bar's page is down (its web process ended) until it has loaded again
  std::shared_ptr<CommandTable> commands;  // the page's commands
  std::shared_ptr<AppHandle> app;          // what the application core uses of the host
  std::shared_ptr<updates::UpdateService> updates;
};

// --- the bar window ---------------------------------------------------------------------------

struct MonitorInfo {
  uint64_t index = 0;
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
  bool current = false;
};
Json monitor_info_json(const MonitorInfo& info);

// The bar's outer rectangle in physical pixels.
std::expected<Rect, std::string> bar_outer_rect(GtkWindow* window);
double window_scale(GtkWindow* window);

void on_main_window_event(Shell& shell, WindowEvent event);
void repair_bar_window(Shell& shell, GtkWindow* window, std::string_view reason);
void reapply_transparent_background(Shell& shell, GtkWindow* window);
void apply_bar_region(GtkWindow* window, std::string_view reason);
std::expected<void, std::string> move_bar_to_monitor(Shell& shell, GtkWindow* window, uint64_t index);
std::expected<void, std::string> center_bar_top(GtkWindow* window);
// Hangs the bar from the top centre of the stored monitor (`display.monitor_index`), else of its
// current one; failures are logged. Done before every show of a hidden bar: the window manager
// would otherwise put it wherever it puts new windows.
void place_bar_at_top(Shell& shell, GtkWindow* window);
std::expected<std::vector<MonitorInfo>, std::string> list_monitor_infos(GtkWindow* window);

// Sends "mewlark:window-blur" (payload null) to every window.
std::expected<void, std::string> request_bar_collapse(EventEmitter& emitter);
LogicalSize collapsed_bar_size(const AppState& state);
LogicalSize expanded_bar_size(const AppState& state, std::optional<double> expanded_height);
// Whether the X server is XWayland: a Wayland compositor serves the desktop.
bool on_xwayland();
// Whether the compositor gives the bar's window every click over it, whatever its input shape.
bool input_shape_ignored();
// Resizes the bar's window keeping its top centre; `drawn` says how the page draws the bar in it,
// which the input shape follows. Where the input shape is ignored the window is the drawn bar.
std::expected<void, std::string> resize_bar_window(Shell& shell, GtkWindow* window, LogicalSize size,
                                                   std::string_view reason, const DrawnBar& drawn = {});
std::expected<void, std::string> collapse_bar_for_settings(Shell& shell);
std::expected<bool, std::string> cursor_over_bar(GtkWindow* window);
// The payload of "mewlark:native-hover": whether the pointer is over the bar.
std::string native_hover_payload(bool inside);
// Starts the 200 ms hover probe that sends "mewlark:native-hover" on every change.
void start_native_hover_probe(Shell& shell, unsigned interval_ms = 200);

// Shows the bar without taking the focus (main thread), placed first when it was hidden.
std::expected<void, AttentionFailure> show_bar_without_activation(Shell& shell);

// --- settings window and tray -----------------------------------------------------------------

std::expected<void, std::string> open_settings_window(Shell& shell);
std::expected<void, std::string> close_settings_window(Shell& shell);
void apply_settings_window_chrome(GtkWindow* window, std::string_view reason);

void toggle_window(Shell& shell, std::optional<bool> target);
void on_tray_menu_event(Shell& shell, std::string_view id);
// Builds the tray icon and its menu; the error names the part that could not be created.
std::expected<void, std::string> build_tray(Shell& shell);
// What the tray says while the bar's page is down, and again once it is up: its title, and its icon
// (the cat; while the bar is down the same cat greyed, with a red mark). The icons' names are
// those of the pictures written to the tray's own folder, or a theme's where it cannot be written.
inline constexpr std::string_view kTrayIcon = "mewlark-tray-cat-v8";
inline constexpr std::string_view kTrayIconBarDown = "mewlark-tray-cat-v8-down";
inline constexpr std::string_view kTrayThemeIcon = "applications-system";
inline constexpr std::string_view kTrayThemeIconBarDown = "dialog-warning";
inline constexpr std::string_view kTrayTitle = "AI agent monitor";
inline constexpr std::string_view kTrayTitleBarDown = "AI agent monitor: the bar is down, bringing it back";
inline constexpr std::string_view kTrayBarDownItem = "Bar down: bringing it back";
// The bar's page went down (false) or is up (true): the tray's icon, title and menu say so, and
// the round trips learn whether a page can show what waits. `gone_for`: how long the page had
// already been gone when it was found so (a page that stopped answering); the grace the round
// trips give a page that may come back counts from then.
void on_bar_page_state(Shell& shell, bool up, std::chrono::milliseconds gone_for = {});

// --- the page's window commands ---------------------------------------------------------------

// Wires the window commands of the bar and the settings window (set_bar_size,
// is_cursor_over_bar, list_monitors, set_active_monitor, recenter_window, repair_window_visuals,
// open_settings_window, close_settings_window, quit_app) into the application's command table.
// Their guards and argument checks are the table's.
void register_window_commands(CommandTable& table, Shell& shell);

// Runs `work` on the main thread and waits for its result (for asynchronous commands, which run
// on the runtime's threads, when they need windows).
CommandResult run_on_main_thread(std::function<CommandResult()> work);

// The attention panel for the application core: shows the bar without taking the focus.
class HostAttention final : public AttentionSurface {
 public:
  explicit HostAttention(Shell& shell) : shell_(shell) {}
  void show_main_without_activation(AttentionOutcome done) override;
  // Posts the tray's Show (toggle_window with target true) to the main thread.
  std::expected<void, AttentionFailure> show_main() override;

 private:
  Shell& shell_;
};

}  // namespace mewlark::host
