#include "bar_layer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtk-layer-shell.h>

#include "mewlark/base/log.h"
#include "mewlark/host/display_backend.h"
#include "mewlark/host/sprite_layer.h"
#include "frame_pixels.h"

namespace mewlark::host::bar_layer {

namespace {

constexpr const char* kKey = "mewlark-bar-layer";

// A page that stops drawing never shows the smaller bar: the surface takes the size asked after
// this long all the same.
constexpr guint kLongestShrinkWaitMs = 5000;

struct Layer {
  GtkWindow* window = nullptr;
  GdkMonitor* chosen = nullptr;  // weak: GDK keeps its monitors while the output exists
  int width = 0, height = 0;     // the size last given to the surface (application pixels)
  // A smaller size asked for, taken once a frame shows the bar within it.
  std::optional<std::pair<int, int>> pending;
  guint shrink_timer = 0;
  guint apply_idle = 0;
  std::optional<std::vector<Rect>> input;  // the input region the surface has (application pixels)
};

Layer* layer_of(GtkWindow* window) {
  return window ? static_cast<Layer*>(g_object_get_data(G_OBJECT(window), kKey)) : nullptr;
}

int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

// Gives the surface `width` × `height`. A layer surface anchored at one edge only is centred
// along it by the compositor at each commit, together with the buffer of that size: the bar's
// centre never moves. Until the page has drawn at the new size, the sprite layer shows the
// picture it holds where the bar was.
void give_size(Layer& layer, int width, int height) {
  GtkWindow* window = layer.window;
  if (width == layer.width && height == layer.height) return;
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) {
    if (SpriteLayer* sprites = sprite_layer_of(GTK_WIDGET(window))) sprites->hold_picture((layer.width - width) / 2, width);
  }
  layer.width = width;
  layer.height = height;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  // gtk-layer-shell gives the surface the window's preferred size; the web view asks for none, so
  // the window's own request is the size.
  gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
  // Laid out now, not at the next frame: the web view's page hears of its new size before the
  // answer to the command that asked for it, and draws the larger bar only into the larger
  // surface (drawn into the old one, it shows cut and aside).
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) gtk_container_check_resize(GTK_CONTAINER(window));
}

void take_pending(Layer& layer) {
  if (layer.shrink_timer) g_source_remove(layer.shrink_timer);
  layer.shrink_timer = 0;
  if (!layer.pending) return;
  const auto [width, height] = *layer.pending;
  layer.pending.reset();
  give_size(layer, width, height);
}

void set_input(Layer& layer, std::vector<Rect> bands) {
  if (layer.input == bands) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(layer.window));
  if (!gdk) return;
  cairo_region_t* region = cairo_region_create();
  for (const Rect& band : bands) {
    const cairo_rectangle_int_t r{band.x, band.y, band.width, band.height};
    cairo_region_union_rectangle(region, &r);
  }
  // Committed with this frame: the surface takes the pointer exactly where this frame shows the bar.
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
  layer.input = std::move(bands);
}

// After each frame of the whole surface: where it shows the bar. The input region follows it, and
// a smaller size asked for is taken once the bar fits in it with the margins the page keeps
// around it.
gboolean on_drawn(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* layer = static_cast<Layer*>(data);
  const int scale = scale_of(layer->window);
  const int width = gtk_widget_get_allocated_width(widget) * scale;
  const int height = gtk_widget_get_allocated_height(widget) * scale;
  GdkRectangle clip;
  if (width <= 0 || height <= 0 || !gdk_cairo_get_clip_rectangle(cr, &clip) || clip.x > 0 || clip.y > 0 ||
      clip.width * scale < width || clip.height * scale < height) {
    return FALSE;
  }
  const std::vector<uint8_t> top = frame_alpha(cr, scale, 0, 0, width, 1);
  const std::vector<uint8_t> centre = frame_alpha(cr, scale, width / 2, 0, 1, height);
  if (top.empty() || centre.empty()) return FALSE;
  const BarRegion bar = bar_in_picture(top, centre, [&](int32_t x) { return frame_alpha(cr, scale, x, 0, 1, height); });
  // A frame without the bar (the page loading): the input region stays as it was.
  if (bar.kind != BarRegion::Kind::Rounded) return FALSE;
  std::vector<Rect> bands;
  for (const Rect& band : region_rectangles(bar)) {
    const int x0 = band.x / scale, y0 = band.y / scale;
    const int x1 = (band.x + band.width + scale - 1) / scale, y1 = (band.y + band.height + scale - 1) / scale;
    bands.push_back(Rect{x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0)});
  }
  set_input(*layer, std::move(bands));
  if (layer->pending && !layer->apply_idle) {
    const auto [want_width, want_height] = *layer->pending;
    const int side = round_half_away(kBarSideMargin * scale), below = round_half_away(kBarBottomMargin * scale);
    if (bar.width + 2 * side <= want_width * scale && bar.height + below <= want_height * scale) {
      // Not from within the frame being drawn: at the loop's next turn, before the next frame.
      layer->apply_idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer p) -> gboolean {
        auto* held = static_cast<Layer*>(p);
        held->apply_idle = 0;
        take_pending(*held);
        return G_SOURCE_REMOVE;
      }, layer, nullptr);
    }
  }
  return FALSE;
}

void release(gpointer data) {
  auto* layer = static_cast<Layer*>(data);
  if (layer->shrink_timer) g_source_remove(layer->shrink_timer);
  if (layer->apply_idle) g_source_remove(layer->apply_idle);
  delete layer;
}

}  // namespace

bool active() { return display_route() == DisplayRoute::LayerShell; }

void make_overlay(GtkWindow* window) {
  auto* layer = new Layer{};
  layer->window = window;
  g_object_set_data_full(G_OBJECT(window), kKey, layer, &release);
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "mewlark");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // After the web view and the sprites over it have drawn the frame.
  g_signal_connect_after(window, "draw", G_CALLBACK(on_drawn), layer);
}

void report_leaves_outside(GtkWidget* web_view) {
  gtk_widget_add_events(web_view, GDK_LEAVE_NOTIFY_MASK);
  // Before the view's own handler, which passes the position on to the page's engine.
  g_signal_connect(web_view, "leave-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* leave, gpointer) -> gboolean {
    // A pointer moving onto a child window of ours, or a grab starting or ending, has not left.
    if (leave->mode != GDK_CROSSING_NORMAL || leave->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    // Far above and left of the surface: outside the page and outside the margin around the bar
    // within which the page still counts a pointer as on it.
    leave->x = leave->y = -10000;
    leave->x_root = leave->y_root = -10000;
    return FALSE;
  }), nullptr);
}

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (Layer* layer = layer_of(window); layer && layer->chosen) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (gdk_display_get_monitor(display, i) == layer->chosen) return layer->chosen;
    layer->chosen = nullptr;  // its output went
  }
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    if (GdkMonitor* shown = gdk_display_get_monitor_at_window(display, gdk)) return shown;
  }
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void put_on_monitor(GtkWindow* window, GdkMonitor* monitor) {
  Layer* layer = layer_of(window);
  if (!layer) return;
  layer->chosen = monitor;
  gtk_layer_set_monitor(window, monitor);
}

Rect surface_size(GtkWindow* window) {
  if (Layer* layer = layer_of(window); layer && layer->width > 0) return Rect{0, 0, layer->width, layer->height};
  Rect size;
  gtk_window_get_size(window, &size.width, &size.height);
  return size;
}

void resize(GtkWindow* window, int width, int height) {
  Layer* layer = layer_of(window);
  if (!layer) return;
  // Not shown yet: nothing is drawn that a size could cut.
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) {
    layer->pending.reset();
    take_pending(*layer);
    give_size(*layer, width, height);
    return;
  }
  if (layer->width == 0) gtk_window_get_size(window, &layer->width, &layer->height);
  layer->pending.reset();
  if (layer->shrink_timer) g_source_remove(layer->shrink_timer);
  layer->shrink_timer = 0;
  // Each side at least as large as the bar drawn now and the bar asked for.
  give_size(*layer, std::max(width, layer->width), std::max(height, layer->height));
  if (width == layer->width && height == layer->height) return;
  layer->pending = std::pair{width, height};
  layer->shrink_timer = g_timeout_add(kLongestShrinkWaitMs, [](gpointer p) -> gboolean {
    auto* held = static_cast<Layer*>(p);
    held->shrink_timer = 0;
    take_pending(*held);
    return G_SOURCE_REMOVE;
  }, layer);
  // A frame of the whole surface tells where the bar is now.
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

void set_keyboard(GtkWindow* window, bool typing) {
  if (!layer_of(window)) return;
  const GtkLayerShellKeyboardMode mode =
      typing ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE;
  if (gtk_layer_get_keyboard_mode(window) == mode) return;
  gtk_layer_set_keyboard_mode(window, mode);
  MK_DEBUG("mewlark_app_lib::host", "bar keyboard", log::text("mode", typing ? "on-demand" : "none"));
}

std::optional<bool> pointer_over(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  // On Wayland the compositor tells a client only that the pointer is over one of its surfaces
  // (and where), never where it is otherwise: the surface it is over now, if any.
  GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
  return under && gdk_window_get_toplevel(under) == gdk;
}

}  // namespace mewlark::host::bar_layer
