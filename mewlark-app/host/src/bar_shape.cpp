#include "bar_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "mewlark/host/shell.h"
#include "frame_pixels.h"

// Xlib last: its macros clash with the names above.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace mewlark::host::bar_shape {

namespace {

constexpr const char* kKey = "mewlark-bar-shape";
constexpr const char* kWatchKey = "mewlark-bar-shape-watch";

struct Follower {
  GtkWindow* window = nullptr;
  // The bounding shape the window has (none: the whole window).
  std::optional<std::vector<Rect>> applied;
  // The bar's own colour (opaque RGB), as a frame last showed it.
  std::optional<uint32_t> colour;
  // The window manager's windows wholly behind the bar's window (`frame_behind`).
  std::vector<Window> behind;
};

Follower* follower_of(GtkWindow* window) { return static_cast<Follower*>(g_object_get_data(G_OBJECT(window), kKey)); }

void set_shape(GtkWindow* window, const std::optional<std::vector<Rect>>& bands) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  // Set on the X window itself, not through GDK: GDK would also clip its own painting to the
  // shape, and a frame would then never paint the part of the bar the shape does not show yet.
  if (!bands) {
    XShapeCombineMask(display, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> rects;
  rects.reserve(bands->size());
  for (const Rect& r : *bands) {
    rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                     static_cast<unsigned short>(r.height)});
  }
  XShapeCombineRectangles(display, GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, YXBanded);
}

// The window manager's windows that lie wholly behind the bar's window: the frame it put the
// window in, and the frame's own windows of the same place and size (openbox's background layers).
// Only these: a window that shows anywhere beside the bar (a title bar, a border) is left alone.
std::vector<Window> frame_behind(Display* display, Window own) {
  std::vector<Window> found;
  XWindowAttributes mine;
  if (!XGetWindowAttributes(display, own, &mine)) return found;
  const auto same_place = [&](Window w) {
    XWindowAttributes a;
    Window child = 0;
    int x = 0, y = 0;
    return XGetWindowAttributes(display, w, &a) && a.width == mine.width && a.height == mine.height &&
           XTranslateCoordinates(display, w, own, 0, 0, &x, &y, &child) && x == 0 && y == 0;
  };
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, own, &root, &parent, &children, &count)) return found;
  if (children) XFree(children);
  // Up through the frame, with each level's windows beneath ours (a frame is a few levels and a
  // few dozen windows deep).
  Window below = own;
  for (int level = 0; level < 4 && parent && parent != root && same_place(parent); ++level) {
    found.push_back(parent);
    std::vector<Window> layer;
    Window up = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count)) {
      // Bottom to top: those before ours are beneath it.
      for (unsigned i = 0; i < count && children[i] != below; ++i) layer.push_back(children[i]);
      if (children) XFree(children);
    }
    for (size_t i = 0; i < layer.size() && layer.size() < 256; ++i) {
      if (!same_place(layer[i])) continue;
      found.push_back(layer[i]);
      Window r = 0, p = 0, *inner = nullptr;
      unsigned n = 0;
      if (XQueryTree(display, layer[i], &r, &p, &inner, &n)) {
        for (unsigned k = 0; k < n; ++k) layer.push_back(inner[k]);
        if (inner) XFree(inner);
      }
    }
    below = parent;
    parent = up;
  }
  return found;
}

// Where the bar shrinks, the window manager's frame follows the window's shape a moment later:
// meanwhile the frame's own picture shows there, black (openbox; X keeps a picture of the frame
// beneath the window, so nothing is drawn anew there). Its windows behind ours are painted the
// bar's colour before each change of the shape, the bar's edge a moment late rather than a black
// band beside it: the window manager repaints its frame as it follows a change.
void colour_behind(GtkWindow* window, const Follower& follower) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !follower.colour || follower.behind.empty()) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  // The window manager's windows can go at any moment (it restarts, or reframes the bar).
  gdk_x11_display_error_trap_push(display);
  for (Window behind : follower.behind) {
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk), behind, 0xFF000000u | *follower.colour);
    XClearWindow(GDK_WINDOW_XDISPLAY(gdk), behind);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// The window's X background, which X shows in a part of the window before its picture: `colour`
// (opaque RGB), or none (where a compositor blends the window's rest with the desk).
void set_background(GtkWindow* window, Follower& follower, std::optional<uint32_t> colour) {
  follower.colour = colour;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  if (colour) {
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), 0xFF000000u | *colour);
    GdkDisplay* display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(display);
    follower.behind = frame_behind(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
    gdk_x11_display_error_trap_pop_ignored(display);
    colour_behind(window, follower);
  } else {
    XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
  }
}

// An opaque pixel of the bar itself: down its centre, just above its bottom edge (the pill's body,
// the panel's bottom padding).
std::optional<uint32_t> bar_colour(cairo_t* cr, int scale, int width, const BarRegion& bar) {
  const std::vector<uint32_t> pixel = frame_pixels(cr, scale, width / 2, std::max(0, bar.height - 3), 1, 1);
  if (pixel.empty() || (pixel[0] >> 24) != 0xFF) return std::nullopt;
  return pixel[0] & 0xFFFFFFu;
}

// Without a compositor, a pixel of the window its frame leaves transparent shows black. The
// window's picture does not reach the screen at the moment its shape changes: X fills a part the
// shape newly takes in with the window's background until then, and a picture a frame older than
// the shape shows its transparent rest there. Both show the bar's own colour instead: the bar a
// frame early at its new edge, never a black band beside it.
void under_frame(GtkWindow* window, cairo_t* cr, Follower& follower, std::optional<uint32_t> colour) {
  if (colour && colour != follower.colour) set_background(window, follower, colour);
  if (!follower.colour) return;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  cairo_set_source_rgb(cr, ((*follower.colour >> 16) & 0xFF) / 255.0, ((*follower.colour >> 8) & 0xFF) / 255.0,
                       (*follower.colour & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_restore(cr);
}

gboolean on_drawn(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* follower = static_cast<Follower*>(data);
  GtkWindow* window = follower->window;
  if (!needed(window)) {
    // A compositor now blends the window with the desk: the whole window again, and nothing of
    // the bar's colour where the page draws nothing.
    if (follower->applied) set_shape(window, std::nullopt);
    follower->applied.reset();
    if (follower->colour) set_background(window, *follower, std::nullopt);
    return FALSE;
  }
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  const int width = gtk_widget_get_allocated_width(widget) * scale;
  const int height = gtk_widget_get_allocated_height(widget) * scale;
  // Only a frame that repaints the whole window tells where the bar is.
  GdkRectangle clip;
  if (width <= 0 || height <= 0 || !gdk_cairo_get_clip_rectangle(cr, &clip) || clip.x > 0 || clip.y > 0 ||
      clip.width * scale < width || clip.height * scale < height) {
    under_frame(window, cr, *follower, std::nullopt);
    return FALSE;
  }
  const std::vector<uint8_t> top = frame_alpha(cr, scale, 0, 0, width, 1);
  const std::vector<uint8_t> centre = frame_alpha(cr, scale, width / 2, 0, 1, height);
  if (top.empty() || centre.empty()) return FALSE;
  const BarRegion bar = bar_in_picture(top, centre, [&](int32_t x) { return frame_alpha(cr, scale, x, 0, 1, height); });
  const bool found = bar.kind == BarRegion::Kind::Rounded;
  under_frame(window, cr, *follower, found ? bar_colour(cr, scale, width, bar) : std::nullopt);
  // A frame without the bar (the page reloading): the shape stays as it was.
  if (!found) return FALSE;
  std::vector<Rect> bands = region_rectangles(bar);
  if (follower->applied == bands) return FALSE;
  // Set before this frame reaches the window: the X server keeps no picture of a window's part
  // outside its shape, so a part shown only after the frame would wait for the next frame.
  colour_behind(window, *follower);
  set_shape(window, bands);
  follower->applied = std::move(bands);
  return FALSE;
}

}  // namespace

bool needed(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  if (on_xwayland()) return false;
  if (gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window)))) return false;
  static const bool shape = [display] {
    int event = 0, error = 0;
    return XShapeQueryExtension(GDK_DISPLAY_XDISPLAY(display), &event, &error) != 0;
  }();
  return shape;
}

void follow(GtkWindow* window) {
  if (follower_of(window)) return;
  auto* follower = new Follower{window, std::nullopt, std::nullopt, {}};
  g_object_set_data_full(G_OBJECT(window), kKey, follower, [](gpointer p) { delete static_cast<Follower*>(p); });
  // After the window's children (the web view and the sprites over it) have drawn the frame.
  g_signal_connect_after(window, "draw", G_CALLBACK(on_drawn), follower);
  // Only a frame of the whole window tells where the bar is: one now, not at the page's next
  // change of the whole window.
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

void watch(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), kWatchKey)) return;
  g_object_set_data(G_OBJECT(window), kWatchKey, GINT_TO_POINTER(1));
  // A compositor started or ended (picom or xcompmgr run, or quit, while the app runs): the
  // window's shape follows the bar, or is dropped, from the next frame, drawn now.
  g_signal_connect_object(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed",
                          G_CALLBACK(+[](GdkScreen*, gpointer data) {
                            auto* bar = static_cast<GtkWindow*>(data);
                            if (needed(bar)) follow(bar);
                            gtk_widget_queue_draw(GTK_WIDGET(bar));
                          }),
                          window, GConnectFlags(0));
  if (needed(window)) follow(window);
}

void seed(GtkWindow* window, const std::vector<Rect>& bands) {
  Follower* follower = follower_of(window);
  if (!follower || follower->applied || bands.empty()) return;
  set_shape(window, bands);
  follower->applied = bands;
}

}  // namespace mewlark::host::bar_shape
