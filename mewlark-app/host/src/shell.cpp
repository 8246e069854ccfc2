// The settings window, the tray, toggling the bar, and the window commands of the page.

#include <filesystem>
#include <future>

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

// Writes the tray picture where the indicator can load it by name; nullopt when it cannot.
std::optional<std::filesystem::path> write_tray_icon() {
  std::filesystem::path dir = app_data_dir() / "runtime" / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  auto pixels = tray_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 64, 64, 64 * 4,
                                               nullptr, nullptr);
  std::filesystem::path file = dir / (std::string(kTrayId) + ".png");
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // Renamed into place: whatever lay there (a FIFO no one reads) cannot hold the start.
  const bool saved = encoded && write_file_atomic(file, std::string_view(png, size)).has_value();
  g_free(png);
  if (!saved) return std::nullopt;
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

// The tray as the bar's page is now: the title says whether the bar is down, and so does a line at
// the top of the menu, shown only while it is.
void show_bar_state_in_tray(Shell& shell) {
  if (shell.tray_down_item) gtk_widget_set_visible(shell.tray_down_item, shell.bar_down);
  if (shell.tray_indicator) {
    const std::string title(shell.bar_down ? kTrayTitleBarDown : kTrayTitle);
    app_indicator_set_title(static_cast<AppIndicator*>(shell.tray_indicator), title.c_str());
  }
}

}  // namespace

void on_bar_page_state(Shell& shell, bool up) {
  if (shell.app) {
    if (up) {
      shell.app->page->page_up();
    } else {
      shell.app->page->page_down(PagePresence::kLostGrace);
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

  auto icon_dir = write_tray_icon();
  AppIndicator* indicator = app_indicator_new(kTrayId, icon_dir ? kTrayId : "applications-system",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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
