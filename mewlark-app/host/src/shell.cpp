// The settings window, the tray, toggling the bar, and the window commands of the page.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>

#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/paths.h"
#include "mewlark/host/exit.h"
#include "mewlark/host/shell.h"
#include "webview_handles.h"

// Xlib's macros (None, Bool, ...) must come after every other header.
#include <gdk/gdkx.h>

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib";
constexpr const char* kTrayId = "mewlark-tray-cat-v8";
constexpr int kTrayIconSize = 64;

WindowSpec settings_window_spec() {
  WindowSpec spec;
  spec.label = std::string(kSettingsLabel);
  spec.page = "index.html?window=settings";
  spec.title = "Mewlark Settings";
  spec.width = 880;
  spec.height = 640;
  spec.min_size = {720, 540};
  spec.max_size = {1280, 900};
  spec.background_rgba = std::array<uint8_t, 4>{16, 17, 20, 255};
  spec.shown_when_made = true;
  return spec;
}

// The tray's cat while the bar is down: greyed and dimmed, with a red disc crossed by a white bar
// in its lower right corner, so that a tray that shows only icons (swaybar) says it too.
std::vector<uint8_t> bar_down_icon(std::span<const uint8_t> cat) {
  std::vector<uint8_t> out(cat.begin(), cat.end());
  constexpr double kCentre = kTrayIconSize - 15.5, kRadius = 14.0, kRing = 2.5;
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      uint8_t* pixel = &out[static_cast<size_t>(y * kTrayIconSize + x) * 4];
      const auto grey = static_cast<uint8_t>((pixel[0] * 30 + pixel[1] * 59 + pixel[2] * 11) / 100 * 6 / 10);
      pixel[0] = pixel[1] = pixel[2] = grey;
      const double distance = std::hypot(x - kCentre, y - kCentre);
      if (distance > kRadius) continue;
      const bool bar = std::abs(y - kCentre) < 3.0 && std::abs(x - kCentre) < kRadius - 5.0;
      const bool ring = distance > kRadius - kRing;
      const uint8_t colour[4] = {255, 255, 255, 255};
      const uint8_t red[4] = {220, 40, 40, 255};
      std::memcpy(pixel, bar || ring ? colour : red, 4);
    }
  }
  return out;
}

// Writes one tray picture as `name`.png in `dir`; false when it cannot.
bool write_tray_picture(const std::filesystem::path& dir, std::string_view name, std::span<const uint8_t> pixels) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                                               kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // Renamed into place: whatever lay there (a FIFO no one reads) cannot hold the start.
  const bool saved =
      encoded && write_file_atomic(dir / (std::string(name) + ".png"), std::string_view(png, size)).has_value();
  g_free(png);
  return saved;
}

// Writes the tray's pictures (the cat, and the cat while the bar is down) where the indicator can
// load them by name; nullopt when it cannot.
std::optional<std::filesystem::path> write_tray_icons() {
  std::filesystem::path dir = app_data_dir() / "runtime" / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const auto cat = tray_icon_rgba();
  if (!write_tray_picture(dir, kTrayIcon, cat) || !write_tray_picture(dir, kTrayIconBarDown, bar_down_icon(cat)))
    return std::nullopt;
  return dir;
}

struct MenuTarget {
  Shell* shell;
  std::string id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<MenuTarget*>(data);
  on_tray_menu_event(*target->shell, target->id);
}

}  // namespace

void apply_settings_window_chrome(GtkWindow* window, std::string_view reason) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
    MK_WARN(kTarget, "failed to read HWND for settings window chrome", log::text("reason", reason));
    return;
  }
  // The dark variant of the window manager's title bar; X11 has no caption or text colours of
  // its own to set beyond it.
  gdk_x11_window_set_theme_variant(gdk, const_cast<char*>("dark"));
}

std::expected<void, std::string> open_settings_window(Shell& shell) {
  if (auto collapsed = collapse_bar_for_settings(shell); !collapsed) return collapsed;
  if (GtkWindow* existing = WebViewHandles::window(shell.host, kSettingsLabel)) {
    gtk_widget_show(GTK_WIDGET(existing));
    gtk_window_deiconify(existing);
    apply_settings_window_chrome(existing, "settings-existing");
    gtk_window_present(existing);
  } else {
    auto created = WebViewHandles::create_window(shell.host, settings_window_spec());
    if (!created) return std::unexpected(created.error());
    gtk_widget_show(GTK_WIDGET(*created));
    apply_settings_window_chrome(*created, "settings-new");
    gtk_window_present(*created);
  }
  return collapse_bar_for_settings(shell);
}

std::expected<void, std::string> close_settings_window(Shell& shell) {
  if (GtkWindow* settings = WebViewHandles::window(shell.host, kSettingsLabel)) gtk_window_close(settings);
  if (GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel)) repair_bar_window(shell, bar, "close-settings-main");
  return {};
}

void toggle_window(Shell& shell, std::optional<bool> target) {
  GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel);
  if (!bar) {
    MK_WARN(kTarget, "toggle_window: `main` window not found");
    return;
  }
  bool show = target.value_or(!gtk_widget_get_visible(GTK_WIDGET(bar)));
  if (show) {
    if (!gtk_widget_get_visible(GTK_WIDGET(bar))) place_bar_at_top(shell, bar);
    gtk_widget_show(GTK_WIDGET(bar));
    gtk_window_present(bar);
  } else {
    gtk_widget_hide(GTK_WIDGET(bar));
  }
}

std::expected<void, AttentionFailure> HostAttention::show_main() {
  WebViewHost::post([&shell = shell_] { toggle_window(shell, true); });
  return {};
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
  if (id == "show") {
    toggle_window(shell, true);
  } else if (id == "hide") {
    toggle_window(shell, false);
  } else if (id == "quit") {
    shut_down_application(*shell.state, ExitCause::TrayQuit);
  } else {
    MK_WARN(kTarget, "unknown tray menu id", log::text("id", id));
  }
}

namespace {

// The tray as the bar's page is now: the icon and the title say whether the bar is down, and so
// does a line at the top of the menu, shown only while it is.
void show_bar_state_in_tray(Shell& shell) {
  if (shell.tray_down_item) gtk_widget_set_visible(shell.tray_down_item, shell.bar_down);
  if (shell.tray_indicator) {
    auto* indicator = static_cast<AppIndicator*>(shell.tray_indicator);
    const std::string title(shell.bar_down ? kTrayTitleBarDown : kTrayTitle);
    const std::string icon(shell.tray_own_icons ? (shell.bar_down ? kTrayIconBarDown : kTrayIcon)
                                                : (shell.bar_down ? kTrayThemeIconBarDown : kTrayThemeIcon));
    app_indicator_set_icon_full(indicator, icon.c_str(), title.c_str());
    app_indicator_set_title(indicator, title.c_str());
  }
}

}  // namespace

void on_bar_page_state(Shell& shell, bool up, std::chrono::milliseconds gone_for) {
  if (shell.app) {
    if (up) {
      shell.app->page->page_up();
    } else {
      // A page that stopped answering has been gone since it last answered, not since it was found
      // silent: what waits for it has waited in silence that long already.
      const auto grace = std::max(PagePresence::kLostGrace - gone_for, std::chrono::milliseconds(0));
      shell.app->page->page_down(grace);
    }
  }
  if (shell.bar_down == !up) return;
  shell.bar_down = !up;
  if (up) {
    MK_INFO(kTarget, "the bar is up again");
  } else {
    MK_ERROR(kTarget, "the bar is down; its page is loaded again after a wait");
  }
  show_bar_state_in_tray(shell);
}

std::expected<void, std::string> build_tray(Shell& shell) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("failed to create the tray menu"));
  {
    const std::string down_label(kTrayBarDownItem);
    GtkWidget* down = gtk_menu_item_new_with_label(down_label.c_str());
    if (!down) return std::unexpected(std::string("failed to create tray menu item bar-down"));
    gtk_widget_set_sensitive(down, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), down);
    shell.tray_down_item = down;
  }
  struct Item {
    const char* id;
    const char* label;
  };
  for (Item item : {Item{"show", "Show"}, Item{"hide", "Hide"}, Item{nullptr, nullptr}, Item{"quit", "Quit"}}) {
    GtkWidget* entry = item.id ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
    if (!entry) return std::unexpected(fmt::format("failed to create tray menu item {}", item.id ? item.id : "separator"));
    if (item.id) {
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item), new MenuTarget{&shell, item.id},
                            [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); },
                            static_cast<GConnectFlags>(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // Hidden again unless the bar is down: show_all showed every item.
  gtk_widget_set_no_show_all(shell.tray_down_item, TRUE);

  auto icon_dir = write_tray_icons();
  shell.tray_own_icons = icon_dir.has_value();
  const std::string icon(icon_dir ? kTrayIcon : kTrayThemeIcon);
  AppIndicator* indicator = app_indicator_new(kTrayId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::unexpected(std::string("failed to create the tray icon"));
  if (icon_dir) app_indicator_set_icon_theme_path(indicator, icon_dir->c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  shell.tray_menu = GTK_MENU(menu);
  shell.tray_indicator = indicator;
  show_bar_state_in_tray(shell);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator stays registered for the life of the process.
  return {};
}

// --- commands ---------------------------------------------------------------------------------

namespace {

std::expected<GtkWindow*, std::string> find_bar(Shell& shell) {
  if (GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel)) return bar;
  return std::unexpected(std::string("main window not found"));
}

CommandResult null_or_error(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

}  // namespace

CommandResult run_on_main_thread(std::function<CommandResult()> work) {
  if (g_main_context_is_owner(g_main_context_default())) return work();
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto result = done->get_future();
  WebViewHost::post([work = std::move(work), done] { done->set_value(work()); });
  return result.get();
}

void register_window_commands(CommandTable& table, Shell& shell) {
  table.set_body<commands::SetBarSize>([&shell](const CommandCall&, const commands::SetBarSize::Args& args) -> CommandResult {
    const std::optional<double> height = args.expanded_height;
    const bool expanded = args.expanded;
    auto bar = find_bar(shell);
    if (!bar) return std::unexpected(bar.error());
    repair_bar_window(shell, *bar, "set-bar-size");
    LogicalSize size = expanded ? expanded_bar_size(*shell.state, height) : collapsed_bar_size(*shell.state);
    // The page draws the expanded bar kBarBottomMargin above the bottom of the height it asks for,
    // also when that is below what the window can be.
    DrawnBar drawn{.expanded = expanded, .height = std::nullopt};
    if (expanded) drawn.height = height.value_or(kDefaultExpandedHeight) - kBarBottomMargin;
    return null_or_error(resize_bar_window(shell, *bar, size, "set-bar-size", drawn));
  });
  table.set_body<commands::IsCursorOverBar>([&shell](const CommandCall&) -> CommandResult {
    auto bar = find_bar(shell);
    if (!bar) return std::unexpected(bar.error());
    auto inside = cursor_over_bar(*bar);
    if (!inside) return std::unexpected(inside.error());
    return Json(*inside);
  });
  table.set_body<commands::ListMonitors>([&shell](const CommandCall&) -> CommandResult {
    auto bar = find_bar(shell);
    if (!bar) return std::unexpected(bar.error());
    auto monitors = list_monitor_infos(*bar);
    if (!monitors) return std::unexpected(monitors.error());
    Json out = Json::array();
    for (const auto& info : *monitors) out.push_back(monitor_info_json(info));
    return out;
  });
  table.set_body<commands::SetActiveMonitor>([&shell](const CommandCall&, const commands::SetActiveMonitor::Args& args) -> CommandResult {
    auto bar = find_bar(shell);
    if (!bar) return std::unexpected(bar.error());
    const uint64_t index = args.index;
    if (auto moved = move_bar_to_monitor(shell, *bar, index); !moved) return std::unexpected(moved.error());
    if (auto stored = persist_setting(*shell.state, "display.monitor_index", std::to_string(index)); !stored) {
      return std::unexpected(stored.error());
    }
    auto snapshot = load_all_settings(shell.state->storage);
    if (!snapshot) return std::unexpected(snapshot.error());
    emit_settings_snapshot(shell.host.events(), *snapshot);
    return *parse_json(settings_snapshot_json(*snapshot));
  });
  table.set_body<commands::RecenterWindow>([&shell](const CommandCall&) -> CommandResult {
    auto bar = find_bar(shell);
    if (!bar) return std::unexpected(bar.error());
    repair_bar_window(shell, *bar, "recenter");
    return null_or_error(center_bar_top(*bar));
  });
  table.set_body<commands::RepairWindowVisuals>([&shell](const CommandCall&) -> CommandResult {
    auto bar = find_bar(shell);
    if (!bar) return std::unexpected(bar.error());
    repair_bar_window(shell, *bar, "command");
    return Json(nullptr);
  });
  // Asynchronous: runs on the runtime; its window work is carried out on the main thread.
  table.set_body<commands::OpenSettingsWindow>([&shell](const CommandCall&) -> CommandResult {
    return run_on_main_thread([&shell] { return null_or_error(open_settings_window(shell)); });
  });
  table.set_body<commands::CloseSettingsWindow>([&shell](const CommandCall&) -> CommandResult {
    return null_or_error(close_settings_window(shell));
  });
  table.set_body<commands::QuitApp>([&shell](const CommandCall&) -> CommandResult {
    // Leaves the nonce file in place, unlike Quit in the tray; the answer goes out first.
    WebViewHost::post([&shell] { shut_down_application(*shell.state, ExitCause::QuitCommand); });
    return Json(nullptr);
  });
}

}  // namespace mewlark::host
