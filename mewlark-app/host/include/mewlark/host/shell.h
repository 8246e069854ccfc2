#pragma once
// The application shell on the desktop host: the bar window's placement, repair, size and hover
// probe, the settings window, the attention panel, the tray, and the window commands the page
// calls. Everything here runs on the GTK main thread unless its comment says otherwise.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/host/geometry.h"
#include "mewlark/host/webview_host.h"

namespace mewlark::host {

inline constexpr std::string_view kBarLabel = "main";
inline constexpr std::string_view kSettingsLabel = "settings";

// What the shell works with: the host (windows, events) and the shared state.
struct Shell {
  WebViewHost& host;
  std::shared_ptr<AppState> state;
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
std::expected<std::vector<MonitorInfo>, std::string> list_monitor_infos(GtkWindow* window);

// Sends "mewlark:window-blur" (payload null) to every window.
std::expected<void, std::string> request_bar_collapse(EventEmitter& emitter);
LogicalSize collapsed_bar_size(const AppState& state);
LogicalSize expanded_bar_size(const AppState& state, std::optional<double> expanded_height);
std::expected<void, std::string> resize_bar_window(Shell& shell, GtkWindow* window, LogicalSize size,
                                                   std::string_view reason);
std::expected<void, std::string> collapse_bar_for_settings(Shell& shell);
std::expected<bool, std::string> cursor_over_bar(GtkWindow* window);
// Starts the 200 ms hover probe that sends "mewlark:native-hover" on every change.
void start_native_hover_probe(Shell& shell, unsigned interval_ms = 200);

// Shows the bar without taking the focus. Safe from any thread (queued to the main thread).
void surface_attention_panel(Shell& shell, std::string_view reason);

// --- settings window and tray -----------------------------------------------------------------

std::expected<void, std::string> open_settings_window(Shell& shell);
std::expected<void, std::string> close_settings_window(Shell& shell);
void apply_settings_window_chrome(GtkWindow* window, std::string_view reason);

void toggle_window(Shell& shell, std::optional<bool> target);
void on_tray_menu_event(Shell& shell, std::string_view id);
// Builds the tray icon and its menu; the error names the part that could not be created.
std::expected<void, std::string> build_tray(Shell& shell);

// --- the page's window commands ---------------------------------------------------------------

// The guards of the window commands; the refusal is logged and returned as the error text.
std::expected<void, std::string> require_main_webview(std::string_view label);
std::expected<void, std::string> require_settings_webview(std::string_view label);
std::expected<void, std::string> require_trusted_webview(std::string_view label);

// ping and the window commands of the bar and the settings window. Unknown names are left to
// `next` (the application's command table) when one is given.
class HostCommands final : public CommandSink {
 public:
  HostCommands(Shell& shell, std::shared_ptr<CommandSink> next = nullptr)
      : shell_(shell), next_(std::move(next)) {}
  bool handle(std::string_view window_label, std::string_view command, const Json& args,
              ResponderPtr responder) override;

 private:
  Shell& shell_;
  std::shared_ptr<CommandSink> next_;
};

}  // namespace mewlark::host
