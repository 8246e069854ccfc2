// The bar window on GTK/X11: repair of its look, the input shape of its rounded region,
// placement on a monitor, centre-keeping resizes, the hover probe and the attention panel.
// Positions are handled in physical pixels and converted to GTK's application pixels (physical
// divided by the window's integer scale) at the last step.

#include <cmath>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "mewlark/app/settings.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/host/shell.h"
#include "mewlark/host/sprite_layer.h"
#include "mewlark/platform/native_windows.h"
#include "webview_handles.h"
#include "bar_layer.h"
#include "bar_shape.h"
#include "pointer_motion.h"

// Xlib last: its macros clash with the names above.
#include <gdk/gdkx.h>

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib";

std::optional<std::string> stored_setting(const AppState& state, std::string_view key) {
  if (!state.storage) return std::nullopt;
  auto value = state.storage->get_setting(key);
  if (!value) return std::nullopt;  // read errors fall back to the default without a record
  return *value;
}

// Whether a question waits for the user's answer in the bar: then a click on the bar may give it
// the keyboard (a layer surface takes it only when asked), for the question's own answer.
bool question_waits(const AppState& state) {
  {
    auto pending = state.pending_requests->lock();
    for (const auto& [id, request] : *pending)
      if (std::holds_alternative<OneShotSender<QuestionAnswerValue>>(request.answer)) return true;
  }
  return !state.terminal_questions->lock()->empty();
}

int gtk_scale(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

GdkMonitor* current_monitor(GtkWindow* window) {
  if (bar_layer::active()) return bar_layer::monitor_of(window);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return nullptr;
  return gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
}

Rect monitor_rect(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return {area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// The geometry last asked of a window, kept until the window system confirms it: GTK applies
// moves and resizes asynchronously, and a command that follows another must build on what was
// asked, not on the stale size of the last configure.
constexpr const char* kRequestedKey = "mewlark-requested-geometry";

struct Requested {
  Rect rect;  // application pixels
};

// Between asking for a new size and hearing that the window has it, a draw of the window would
// lay out the old size at the window's new origin (the bar drawn aside, or cut): the window
// draws nothing meanwhile, and the X server shows what it kept of the old contents (top-centred,
// as `keep_contents_top_centred` asks). A window system that never answers releases it after
// a moment.
constexpr const char* kFrozenKey = "mewlark-frozen-for-resize";
constexpr guint kLongestFreezeMs = 150;

struct Frozen {
  GdkWindow* gdk = nullptr;
  int width = 0, height = 0;  // application pixels
  guint timer = 0;
};

void release_frozen(gpointer data) {
  auto* frozen = static_cast<Frozen*>(data);
  if (frozen->timer) g_source_remove(frozen->timer);
  gdk_window_thaw_updates(frozen->gdk);
  g_object_unref(frozen->gdk);
  delete frozen;
}

// Also when the window goes: its data is released with it.
void thaw(GtkWidget* widget) { g_object_set_data(G_OBJECT(widget), kFrozenKey, nullptr); }

void freeze_until_sized(GtkWindow* window, int width, int height) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !gtk_widget_get_mapped(widget)) return;
  auto* frozen = static_cast<Frozen*>(g_object_get_data(G_OBJECT(widget), kFrozenKey));
  if (!frozen) {
    frozen = new Frozen{GDK_WINDOW(g_object_ref(gdk)), 0, 0, 0};
    gdk_window_freeze_updates(gdk);
    g_object_set_data_full(G_OBJECT(widget), kFrozenKey, frozen, &release_frozen);
  }
  frozen->width = width;
  frozen->height = height;
  if (frozen->timer) g_source_remove(frozen->timer);
  frozen->timer = g_timeout_add(kLongestFreezeMs, [](gpointer data) -> gboolean {
    auto* widget = static_cast<GtkWidget*>(data);
    if (auto* held = static_cast<Frozen*>(g_object_get_data(G_OBJECT(widget), kFrozenKey))) held->timer = 0;
    thaw(widget);
    return G_SOURCE_REMOVE;
  }, widget);
}

gboolean on_configure_confirm(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  if (auto* frozen = static_cast<Frozen*>(g_object_get_data(G_OBJECT(widget), kFrozenKey));
      frozen && event->width == frozen->width && event->height == frozen->height) {
    thaw(widget);
  }
  auto* requested = static_cast<Requested*>(g_object_get_data(G_OBJECT(widget), kRequestedKey));
  if (requested && event->width == requested->rect.width && event->height == requested->rect.height &&
      event->x == requested->rect.x && event->y == requested->rect.y) {
    g_object_set_data(G_OBJECT(widget), kRequestedKey, nullptr);
  }
  return FALSE;
}

// How the page last asked for the bar to be drawn (set with its size), read by every repair of
// the input shape.
constexpr const char* kDrawnKey = "mewlark-drawn-bar";

DrawnBar drawn_bar(GtkWindow* window) {
  auto* drawn = static_cast<DrawnBar*>(g_object_get_data(G_OBJECT(window), kDrawnKey));
  return drawn ? *drawn : DrawnBar{};
}

std::optional<Rect> requested_geometry(GtkWindow* window) {
  auto* requested = static_cast<Requested*>(g_object_get_data(G_OBJECT(window), kRequestedKey));
  if (!requested) return std::nullopt;
  return requested->rect;
}

// Fixes the window's size for the window manager (minimum = maximum): the bar is never
// resized by the user, only by the application.
void fix_size_hints(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Rect current_app_geometry(GtkWindow* window) {
  if (auto requested = requested_geometry(window)) return *requested;
  Rect rect;
  gtk_window_get_position(window, &rect.x, &rect.y);
  gtk_window_get_size(window, &rect.width, &rect.height);
  return rect;
}

// A centred resize moves the window's left edge by half the change of width: the X server keeps
// the window's old contents at the top centre meanwhile (not at the left, where they would show
// the bar drawn aside until the page has drawn at the new size).
void keep_contents_top_centred(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  XSetWindowAttributes attributes{};
  attributes.bit_gravity = NorthGravity;
  XChangeWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), CWBitGravity, &attributes);
}

// Moves and sizes the window (physical pixels).
void place_window(GtkWindow* window, std::optional<Point> position, std::optional<std::pair<int32_t, int32_t>> size) {
  int scale = gtk_scale(window);
  const Rect before = current_app_geometry(window);
  Rect next = before;
  if (position) {
    next.x = position->x / scale;
    next.y = position->y / scale;
  }
  if (size) {
    next.width = std::max(1, size->first / scale);
    next.height = std::max(1, size->second / scale);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    if (width != next.width || height != next.height) {
      keep_contents_top_centred(window);
      freeze_until_sized(window, next.width, next.height);
      if (SpriteLayer* layer = sprite_layer_of(GTK_WIDGET(window))) layer->hold_picture(next.x - before.x, next.width);
    }
    fix_size_hints(window, next.width, next.height);
    gtk_window_resize(window, next.width, next.height);
  }
  if (position) gtk_window_move(window, next.x, next.y);
  if (!g_object_get_data(G_OBJECT(window), "mewlark-confirm-connected")) {
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_confirm), nullptr);
    g_object_set_data(G_OBJECT(window), "mewlark-confirm-connected", GINT_TO_POINTER(1));
  }
  g_object_set_data_full(G_OBJECT(window), kRequestedKey, new Requested{next},
                         [](gpointer p) { delete static_cast<Requested*>(p); });
}

}  // namespace

Json monitor_info_json(const MonitorInfo& info) {
  namespace key = record_keys::monitor_info;
  return Json{{key::index, info.index},     {key::name, info.name},
              {key::x, info.x},             {key::y, info.y},
              {key::width, info.width},     {key::height, info.height},
              {key::scaleFactor, info.scale_factor}, {key::current, info.current}};
}

std::string native_hover_payload(bool inside) {
  return to_json_compact(Json{{record_keys::native_hover_event::inside, inside}});
}

double window_scale(GtkWindow* window) { return static_cast<double>(gtk_scale(window)); }

std::expected<Rect, std::string> bar_outer_rect(GtkWindow* window) {
  if (!window) return std::unexpected(std::string("window not available"));
  if (bar_layer::active()) {
    // The compositor hangs the surface from its output's top edge, centred.
    const int scale = gtk_scale(window);
    const Rect size = bar_layer::surface_size(window);
    const int width = size.width * scale, height = size.height * scale;
    GdkMonitor* monitor = current_monitor(window);
    if (!monitor) return Rect{0, 0, width, height};
    const Point at = top_centre_position(monitor_rect(monitor), width);
    return Rect{at.x, at.y, width, height};
  }
  Rect app = current_app_geometry(window);
  int scale = gtk_scale(window);
  return Rect{app.x * scale, app.y * scale, app.width * scale, app.height * scale};
}

void on_main_window_event(Shell& shell, WindowEvent event) {
  GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel);
  if (!bar) return;
  switch (event) {
    case WindowEvent::Resized:
    case WindowEvent::Moved:
    case WindowEvent::ScaleFactorChanged:
    case WindowEvent::ThemeChanged:
      repair_bar_window(shell, bar, "window-event");
      break;
    case WindowEvent::FocusGained:
      repair_bar_window(shell, bar, "window-focus");
      break;
    case WindowEvent::FocusLost:
      repair_bar_window(shell, bar, "window-blur");
      if (auto sent = request_bar_collapse(shell.host.events()); !sent) {
        MK_WARN(kTarget, "failed to emit window blur event", log::display("error", sent.error()));
      }
      break;
    case WindowEvent::CloseRequested:
    case WindowEvent::Destroyed:
      break;
  }
}

void repair_bar_window(Shell& shell, GtkWindow* window, std::string_view reason) {
  reapply_transparent_background(shell, window);
  // Shadow: an undecorated X11 window has none of its own to switch off.
  if (gtk_window_get_decorated(window)) gtk_window_set_decorated(window, FALSE);
  // A layer surface has its size, its layer and no frame from the compositor's protocol.
  if (!bar_layer::active()) {
    Rect size = current_app_geometry(window);
    fix_size_hints(window, size.width, size.height);
    gtk_window_set_keep_above(window, TRUE);
  }
  apply_bar_region(window, reason);
}

void reapply_transparent_background(Shell& shell, GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (!gtk_widget_get_realized(widget) && gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(widget, gdk_screen_get_rgba_visual(screen));
  }
  gtk_widget_set_app_paintable(widget, TRUE);
  WebKitWebView* view = WebViewHandles::web_view(shell.host, kBarLabel);
  if (!view) {
    MK_WARN(kTarget, "failed to reapply transparent webview background",
            log::display("error", "web view not available"));
    return;
  }
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

void apply_bar_region(GtkWindow* window, std::string_view reason) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) {
    MK_WARN(kTarget, "failed to read native HWND for bar region repair", log::text("reason", reason));
  } else {
    auto rect = bar_outer_rect(window);
    if (!rect) {
      MK_WARN(kTarget, "failed to read native window size for bar region repair", log::text("reason", reason));
    } else {
      double scale = window_scale(window);
      BarRegion region = bar_region(rect->width, rect->height, scale, drawn_bar(window));
      if (region.kind == BarRegion::Kind::TooSmall) {
        MK_DEBUG(kTarget, "skipping bar region repair for tiny window", log::text("reason", reason),
                 log::number("width", rect->width), log::number("height", rect->height));
      } else if (bar_layer::active()) {
        // The layer surface's input region follows the bar each frame shows (bar_layer.h), also
        // while the page animates it towards the size asked: a frame now sets it.
        MK_DEBUG(kTarget, "applied native bar clipping region", log::text("reason", reason),
                 log::number("left", region.left), log::number("top", 0),
                 log::number("right", region.left + region.width), log::number("bottom", region.height),
                 log::number("radius", region.scaled_radius));
      } else {
        // The input shape is the bar the page draws: clicks beside or below it reach the windows
        // below (window managers, mutter among them, give the window itself every click in its
        // input shape, and activate it).
        cairo_region_t* shape = cairo_region_create();
        int gscale = gtk_scale(window);
        for (const Rect& band : region_rectangles(region)) {
          cairo_rectangle_int_t r{band.x / gscale, band.y / gscale, std::max(1, band.width / gscale),
                                  std::max(1, band.height / gscale)};
          cairo_region_union_rectangle(shape, &r);
        }
        if (cairo_region_status(shape) != CAIRO_STATUS_SUCCESS) {
          MK_WARN(kTarget, "failed to create native bar clipping region", log::text("reason", reason),
                  log::number("width", rect->width), log::number("height", rect->height));
        } else {
          gdk_window_input_shape_combine_region(gdk, shape, 0, 0);
          MK_DEBUG(kTarget, "applied native bar clipping region", log::text("reason", reason),
                   log::number("left", region.left), log::number("top", 0),
                   log::number("right", region.left + region.width), log::number("bottom", region.height),
                   log::number("radius", region.scaled_radius));
        }
        cairo_region_destroy(shape);
      }
    }
  }
  // Frame repair: redraw the whole window.
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

std::expected<std::vector<MonitorInfo>, std::string> list_monitor_infos(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return std::unexpected(std::string("no display"));
  GdkMonitor* current = current_monitor(window);
  std::optional<Rect> current_rect;
  if (current) current_rect = monitor_rect(current);
  std::vector<MonitorInfo> out;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    Rect rect = monitor_rect(monitor);
    MonitorInfo info;
    info.index = static_cast<uint64_t>(i);
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model && *model ? std::string(model) : fallback_monitor_name(info.index);
    info.x = rect.x;
    info.y = rect.y;
    info.width = static_cast<uint32_t>(rect.width);
    info.height = static_cast<uint32_t>(rect.height);
    info.scale_factor = gdk_monitor_get_scale_factor(monitor);
    info.current = current_rect && *current_rect == rect;
    out.push_back(std::move(info));
  }
  return out;
}

std::expected<void, std::string> move_bar_to_monitor(Shell& shell, GtkWindow* window, uint64_t index) {
  auto monitors = list_monitor_infos(window);
  if (!monitors) return std::unexpected(monitors.error());
  if (index >= monitors->size()) return std::unexpected(fmt::format("monitor index {} not available", index));
  if (bar_layer::active()) {
    // The compositor puts the surface at the top centre of the output it is given.
    bar_layer::put_on_monitor(window, gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(window)),
                                                              static_cast<int>(index)));
    repair_bar_window(shell, window, "set-active-monitor");
    return {};
  }
  auto bar = bar_outer_rect(window);
  if (!bar) return std::unexpected(bar.error());
  const MonitorInfo& m = (*monitors)[index];
  Rect rect{m.x, m.y, static_cast<int32_t>(m.width), static_cast<int32_t>(m.height)};
  place_window(window, top_centre_position(rect, bar->width), std::nullopt);
  repair_bar_window(shell, window, "set-active-monitor");
  return {};
}

std::expected<void, std::string> center_bar_top(GtkWindow* window) {
  GdkMonitor* monitor = current_monitor(window);
  if (!monitor) return std::unexpected(std::string("no current monitor for window"));
  // A layer surface is where the compositor hangs it: at the top centre of its output, always.
  if (bar_layer::active()) return {};
  auto bar = bar_outer_rect(window);
  if (!bar) return std::unexpected(bar.error());
  place_window(window, top_centre_position(monitor_rect(monitor), bar->width), std::nullopt);
  return {};
}

void place_bar_at_top(Shell& shell, GtkWindow* window) {
  std::optional<uint64_t> index;
  if (auto stored = stored_setting(*shell.state, "display.monitor_index")) index = parse_monitor_index(*stored);
  if (index) {
    if (move_bar_to_monitor(shell, window, *index)) return;
    MK_WARN(kTarget, "persisted monitor index unavailable; using current monitor", log::number("index", *index));
  }
  if (auto centred = center_bar_top(window); !centred) {
    MK_WARN(kTarget, "failed to position floating bar at top-centre", log::display("error", centred.error()));
  }
}

std::expected<void, std::string> request_bar_collapse(EventEmitter& emitter) {
  return emitter.emit(events::kWindowBlur, "null");
}

LogicalSize collapsed_bar_size(const AppState& state) {
  return collapsed_size_from(stored_setting(state, "bar.collapsed_width"),
                             stored_setting(state, "bar.collapsed_height"));
}

LogicalSize expanded_bar_size(const AppState& state, std::optional<double> expanded_height) {
  return expanded_size_from(stored_setting(state, "panel.max_width"), expanded_height);
}

bool on_xwayland() {
  static const bool xwayland = [] {
    const auto wayland = env().get("WAYLAND_DISPLAY");
    return wayland && !wayland->empty();
  }();
  return xwayland;
}

bool input_shape_ignored() {
  // sway gives an X window (XWayland) every click over it, its input shape notwithstanding, as it
  // ignores activation asked by X clients: where sway serves X windows over its IPC.
  static const bool ignored = [] {
    platform::DesktopFacts facts;
    facts.wayland = on_xwayland();
    if (auto sock = env().get("SWAYSOCK"); sock && !sock->empty()) facts.swaysock = *sock;
    return platform::x_window_route(facts) == platform::WindowRoute::Sway;
  }();
  return ignored;
}

namespace {

void wake_hover_probe(GtkWindow* window);

// Whether the bar's window keeps the open panel's largest size while the page draws a smaller bar
// in it. Under a compositor (every Wayland desktop is one) the rest of the window is transparent.
// Without one, X shows that rest black: there the window's bounding shape follows the bar each
// frame paints (bar_shape.h). Asked at every resize, so a compositor started or ended meanwhile
// counts from the next.
bool keeps_one_size(GtkWindow* window) {
  return on_xwayland() || gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window))) ||
         bar_shape::needed(window);
}

}  // namespace

namespace {

// The bar as a layer surface: the compositor keeps it centred at the top of its output. The surface
// keeps one size, the largest the bar can be drawn at, whatever the page draws in it: a resized
// surface is drawn anew, and until the web view has drawn at the new size its first frames show
// the old picture at the surface's left edge (the pill aside by half the change, measured on sway).
// Only its input region follows the bar each frame shows.
std::expected<void, std::string> resize_layer_bar(Shell& shell, GtkWindow* window, LogicalSize asked,
                                                  std::string_view reason, const DrawnBar& drawn) {
  const LogicalSize size = bar_window_size(stored_setting(*shell.state, "panel.max_width"),
                                           stored_setting(*shell.state, "panel.max_height"),
                                           collapsed_bar_size(*shell.state), asked);
  const double scale = window_scale(window);
  const int32_t width = round_half_away(size.width * scale), height = round_half_away(size.height * scale);
  if (width <= 0 || height <= 0) {
    return std::unexpected(fmt::format("cannot size the window: invalid size {}x{}", width, height));
  }
  const int gscale = gtk_scale(window);
  bar_layer::resize(window, std::max(1, width / gscale), std::max(1, height / gscale));
  g_object_set_data_full(G_OBJECT(window), kDrawnKey, new DrawnBar(drawn),
                         [](gpointer p) { delete static_cast<DrawnBar*>(p); });
  bar_layer::set_keyboard(window, question_waits(*shell.state));
  reapply_transparent_background(shell, window);
  apply_bar_region(window, reason);
  wake_hover_probe(window);
  return {};
}

}  // namespace

std::expected<void, std::string> resize_bar_window(Shell& shell, GtkWindow* window, LogicalSize size,
                                                   std::string_view reason, const DrawnBar& asked) {
  DrawnBar drawn = asked;
  // What the page draws in a window of `size`: the bar less the margins around it.
  if (!drawn.width) drawn.width = size.width - 2 * kBarSideMargin;
  if (!drawn.height) drawn.height = size.height - kBarBottomMargin;
  if (bar_layer::active()) return resize_layer_bar(shell, window, size, reason, drawn);
  if (input_shape_ignored()) {
    size = fitted_bar_size(size, drawn);
    drawn.fitted = true;
  } else if (keeps_one_size(window)) {
    bar_shape::watch(window);
    // The window keeps one size whatever the page draws in it; only the input shape follows.
    size = bar_window_size(stored_setting(*shell.state, "panel.max_width"),
                           stored_setting(*shell.state, "panel.max_height"), collapsed_bar_size(*shell.state), size);
  }
  double scale = window_scale(window);
  auto outer = bar_outer_rect(window);
  if (!outer) return std::unexpected(outer.error());
  Rect next = centred_resize(scale, outer->x, outer->y, outer->width, size);
  if (next.width <= 0 || next.height <= 0) {
    return std::unexpected(fmt::format("cannot size the window: invalid size {}x{}", next.width, next.height));
  }
  if (next != *outer) place_window(window, Point{next.x, next.y}, std::pair{next.width, next.height});
  g_object_set_data_full(G_OBJECT(window), kDrawnKey, new DrawnBar(drawn),
                         [](gpointer p) { delete static_cast<DrawnBar*>(p); });
  // Until a frame shows where the bar is, the window shows the bar the page asked for.
  bar_shape::seed(window, region_rectangles(bar_region(next.width, next.height, scale, drawn)));
  reapply_transparent_background(shell, window);
  apply_bar_region(window, reason);
  // The hover answer follows the drawn bar, which changed without the window changing.
  wake_hover_probe(window);
  return {};
}

std::expected<void, std::string> collapse_bar_for_settings(Shell& shell) {
  GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel);
  if (!bar) return {};
  if (auto sent = request_bar_collapse(shell.host.events()); !sent) {
    MK_WARN(kTarget, "failed to request main bar collapse before settings", log::display("error", sent.error()));
  }
  repair_bar_window(shell, bar, "open-settings-main");
  return resize_bar_window(shell, bar, collapsed_bar_size(*shell.state), "open-settings-main");
}

namespace {

// The pointer relative to the bar's window and the drawn bar's rectangle in it, in physical
// pixels: what the hover answer is computed from. While none of it changes, neither can the
// answer.
struct PointerSample {
  int x = 0, y = 0;
  Rect bar;
  // On XWayland, the pointer is over no X window: it is not over the bar wherever X last saw it.
  bool away = false;
  bool operator==(const PointerSample&) const = default;
};

// Where the pointer counts as over the bar (physical pixels): the bar the page draws with the
// margins the window had around it when it was sized to the bar, not the transparent rest of a
// window kept larger than the bar.
Rect shown_bar(GtkWindow* window, int width, int height) {
  const DrawnBar drawn = drawn_bar(window);
  if (drawn.fitted || !drawn.width || !drawn.height) return Rect{0, 0, width, height};
  const double scale = window_scale(window);
  const int32_t w = std::min(width, round_half_away((*drawn.width + 2 * kBarSideMargin) * scale));
  const int32_t h = std::min(height, round_half_away((*drawn.height + kBarBottomMargin) * scale));
  return Rect{(width - w) / 2, 0, w, h};
}

std::expected<PointerSample, std::string> sample_pointer(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return std::unexpected(std::string("window geometry unreadable: window not realized"));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("pointer position unreadable: no pointer device"));
  // The pointer relative to the bar itself, in one query; the bar's size is known here without
  // asking the X server. (Its frame extents and the pointer's root position took five round
  // trips, five times a second, for as long as the app runs.) The bar has no decorations, so its
  // frame is the window.
  int px = 0, py = 0;
  gdk_window_get_device_position(gdk, pointer, &px, &py, nullptr);
  const int scale = gtk_scale(window);
  if (bar_layer::active()) {
    // The surface takes the pointer only over the bar (its input region): over it is inside.
    const bool over = bar_layer::pointer_over(window).value_or(false);
    return PointerSample{px * scale, py * scale, Rect{0, 0, gdk_window_get_width(gdk) * scale,
                                                      gdk_window_get_height(gdk) * scale}, !over};
  }
  return PointerSample{px * scale, py * scale,
                       shown_bar(window, gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale),
                       on_xwayland() && pointer_motion::over_no_x_window(gdk_window_get_display(gdk))};
}

bool inside_bar(const PointerSample& s) { return !s.away && cursor_near_rect(s.bar, s.x, s.y); }

}  // namespace

std::expected<bool, std::string> cursor_over_bar(GtkWindow* window) {
  auto sample = sample_pointer(window);
  if (!sample) return std::unexpected(sample.error());
  return inside_bar(*sample);
}

namespace {

// Asks every interval whether the pointer is over the bar, and says so when the answer changes.
// A pointer at rest over a bar at rest cannot change the answer: once a whole interval passes
// with the pointer and the bar where they were, the probe rests. Pointer motion anywhere on the
// screen (XInput 2 raw motion, reported only while resting) or a change of the bar's window
// brings the interval back at once. A resting probe still asks once a second, for a pointer
// moved without motion (warped by a program). Asking five times a second for as long as the app
// runs cost more than everything else the idle app does. On the layer-shell route the pointer
// entering or leaving the bar wakes it instead. Without XInput 2 (or off X11 and that route) it
// asks every interval for good.
constexpr guint kRestingIntervalMs = 1000;

struct HoverProbe {
  Shell* shell = nullptr;
  guint interval_ms = 200;
  std::optional<bool> state;  // unknown until the first answer
  std::optional<PointerSample> last;
  guint timer = 0;
  bool can_rest = false;  // pointer motion can wake the probe
  bool resting = false;   // motion reported, asking once a second
};

gboolean hover_tick(gpointer data);

void set_pace(HoverProbe& probe, bool resting) {
  if (probe.resting != resting) {
    probe.resting = resting;
    // Resting, motion is reported; awake, it is followed by the ticks, not event by event.
    pointer_motion::arm(resting);
  }
  if (probe.timer != 0) g_source_remove(probe.timer);
  probe.timer = g_timeout_add(resting ? kRestingIntervalMs : probe.interval_ms, &hover_tick, &probe);
}

void wake_probe(void* data) {
  auto& probe = *static_cast<HoverProbe*>(data);
  if (probe.resting) set_pace(probe, false);
}

gboolean bar_configured(GtkWidget*, GdkEvent*, gpointer data) {
  wake_probe(data);
  return FALSE;
}

constexpr const char* kProbeKey = "mewlark-hover-probe";

void wake_hover_probe(GtkWindow* window) {
  if (void* probe = g_object_get_data(G_OBJECT(window), kProbeKey)) wake_probe(probe);
}

void answer(HoverProbe& probe, bool inside) {
  if (probe.state == inside) return;

  probe.state = inside;
  if (auto sent = probe.shell->host.events().emit(events::kNativeHover, native_hover_payload(inside)); !sent) {
    MK_DEBUG(kTarget, "failed to emit native hover state", log::display("error", sent.error()),
             log::boolean("inside", inside));
  }
}

gboolean hover_tick(gpointer data) {
  auto* probe = static_cast<HoverProbe*>(data);
  GtkWindow* bar = WebViewHandles::window(probe->shell->host, kBarLabel);
  if (!bar) {
    probe->state.reset();
    probe->last.reset();
    return G_SOURCE_CONTINUE;
  }
  auto sample = sample_pointer(bar);
  if (!sample) {
    MK_DEBUG(kTarget, "native bar cursor probe failed", log::display("error", sample.error()));
    probe->last.reset();
    answer(*probe, false);
    return G_SOURCE_CONTINUE;
  }
  answer(*probe, inside_bar(*sample));
  const bool still = probe->last == *sample;
  probe->last = *sample;
  if (probe->resting) {
    if (still) return G_SOURCE_CONTINUE;
    // Moved without motion (a warp): the interval again, from a new timer.
    probe->timer = 0;
    set_pace(*probe, false);
    return G_SOURCE_REMOVE;
  }
  if (!still || !probe->can_rest) return G_SOURCE_CONTINUE;
  // Rest. Motion from now on is reported; motion before the server took the request shows in
  // one more answer, asked after it.
  pointer_motion::arm(true);
  auto again = sample_pointer(bar);
  if (!again || !(*again == *sample)) {
    pointer_motion::arm(false);
    if (again) {
      probe->last = *again;
      answer(*probe, inside_bar(*again));
    }
    return G_SOURCE_CONTINUE;
  }
  probe->resting = true;
  probe->timer = g_timeout_add(kRestingIntervalMs, &hover_tick, probe);
  return G_SOURCE_REMOVE;
}

}  // namespace

void start_native_hover_probe(Shell& shell, unsigned interval_ms) {
  // The probe reads the pointer over the bar (one X query per tick); it runs on the main loop
  // because GDK may only be used from the UI thread. It lives as long as the app.
  auto* probe = new HoverProbe{};
  probe->shell = &shell;
  probe->interval_ms = interval_ms;
  GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel);
  if (bar) {
    probe->can_rest = pointer_motion::watch(gtk_widget_get_display(GTK_WIDGET(bar)), &wake_probe, probe);
    if (bar_layer::active()) {
      // The compositor tells the bar when the pointer comes onto it or leaves it (its input region
      // is the bar), and the answer changes only then: between those the probe rests.
      gtk_widget_add_events(GTK_WIDGET(bar), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
      g_signal_connect(bar, "enter-notify-event", G_CALLBACK(bar_configured), probe);
      g_signal_connect(bar, "leave-notify-event", G_CALLBACK(bar_configured), probe);
      probe->can_rest = true;
    }
    g_signal_connect(bar, "configure-event", G_CALLBACK(bar_configured), probe);
    g_object_set_data(G_OBJECT(bar), kProbeKey, probe);
  }
  probe->timer = g_timeout_add(interval_ms, &hover_tick, probe);
}

std::expected<void, AttentionFailure> show_bar_without_activation(Shell& shell) {
  GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel);
  if (!bar) return std::unexpected(AttentionFailure{.main_missing = true, .error = {}});
  if (!gtk_widget_get_realized(GTK_WIDGET(bar))) {
    return std::unexpected(AttentionFailure{.main_missing = false, .error = "window not realized"});
  }
  if (gtk_widget_get_visible(GTK_WIDGET(bar))) return {};
  place_bar_at_top(shell, bar);
  // Mapped without the focus: the terminal the user types in keeps it.
  gtk_window_set_focus_on_map(bar, FALSE);
  gtk_widget_show(GTK_WIDGET(bar));
  gtk_window_set_focus_on_map(bar, TRUE);
  return {};
}

void HostAttention::show_main_without_activation(AttentionOutcome done) {
  if (g_main_context_is_owner(g_main_context_default())) {
    done(show_bar_without_activation(shell_));
    return;
  }
  // From the runtime's threads: shown on the main thread, which tells the outcome from there.
  WebViewHost::post([&shell = shell_, done = std::move(done)] { done(show_bar_without_activation(shell)); });
}

}  // namespace mewlark::host
