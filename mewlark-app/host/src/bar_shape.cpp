#include "bar_shape.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "mewlark/host/shell.h"
#include "frame_pixels.h"

// Xlib last: its macros clash with the names above.
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace mewlark::host::bar_shape {

namespace {

constexpr const char* kKey = "mewlark-bar-shape";
constexpr const char* kWatchKey = "mewlark-bar-shape-watch";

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

// The window manager's windows that frame ours: its ancestors below the root that have our
// window's place and size (the frame the manager put it in), and inside them the frame's own
// windows of that place and size beneath ours (openbox's background layers). Only these: a window
// that shows anywhere beside the bar (a title bar, a border) is left alone.
struct Frame {
  std::vector<Window> ancestors;  // bottom up
  std::vector<Window> layers;
};

// Which windows frame the bar, proven by a walk of the window tree and kept proven by what the X
// server tells of them from then on. A manager that exits or is replaced leaves its windows' ids
// free for other programs' windows, so a frame is painted only while nothing has happened to its
// windows since the walk: every window the walk finds has its structure (destroyed, reparented,
// moved, resized, restacked) reported to us from before the walk asks about it, and the layers
// their children's too; the bar's own window reports its own (GDK asks for them). The walk makes a
// round trip per window and holds nothing of the server, so it runs only when the frame changed.
struct FrameProof {
  Window own = 0;
  Frame frame;
  std::vector<Window> watched;  // what the last walk looked at, the bar's own window aside
  // The serial of the walk's first request: an event of an earlier serial happened before the
  // walk looked, and what it changed is in what the walk saw.
  unsigned long since = 0;
  bool proven = false;
};

// Whether `event` may have changed what the walk found.
bool unsettles(const FrameProof& proof, const XEvent& event) {
  switch (event.type) {
    case ConfigureNotify:
    case DestroyNotify:
    case ReparentNotify:
    case CreateNotify:
    case CirculateNotify:
    case GravityNotify:
      break;
    default:
      return false;
  }
  if (event.xany.serial < proof.since) return false;
  // The window the event was reported on: the one changed, or its parent.
  const Window on = event.xany.window;
  return on == proof.own || std::find(proof.watched.begin(), proof.watched.end(), on) != proof.watched.end();
}

// Every event, as GDK handles it.
GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* proof = static_cast<FrameProof*>(data);
  if (proof->proven && unsettles(*proof, *static_cast<XEvent*>(xevent))) proof->proven = false;
  return GDK_FILTER_CONTINUE;
}

// Events read from the server but not handled by GDK yet: looked at in place, none taken.
Bool spot_unsettling(Display*, XEvent* event, XPointer data) {
  auto* proof = reinterpret_cast<FrameProof*>(data);
  if (unsettles(*proof, *event)) proof->proven = false;
  return False;
}

// Whether the proof holds as far as the server has told: in the events handled, those read and
// not handled yet, and those in the socket now (read without waiting).
bool still_proven(Display* display, FrameProof& proof) {
  if (!proof.proven) return false;
  XEvent unused;
  XCheckIfEvent(display, &unused, &spot_unsettling, reinterpret_cast<XPointer>(&proof));
  return proof.proven;
}

// Our structure events from `w` (and, with `children`, from its children), from now on. Never
// its children's for a window that holds ours: GDK would take that copy of our window's own
// events (mapped, unmapped, moved) for one of its own.
void watch_window(Display* display, Window w, bool children) {
  XSelectInput(display, w, StructureNotifyMask | (children ? SubstructureNotifyMask : 0));
}

Frame walk_frame(Display* display, FrameProof& proof) {
  Frame found;
  const Window own = proof.own;
  Window root = 0, parent = 0, *children = nullptr;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0, count = 0;
  if (!XGetGeometry(display, own, &root, &x, &y, &width, &height, &border, &depth)) return found;
  // Whether `w`, at `wx`, `wy` in its parent, lies exactly where our window lies (`ox`, `oy` in
  // that parent) with its size.
  const auto same_place = [&](Window w, int ox, int oy) {
    Window r = 0;
    int wx = 0, wy = 0;
    unsigned ww = 0, wh = 0, wb = 0, wd = 0;
    return XGetGeometry(display, w, &r, &wx, &wy, &ww, &wh, &wb, &wd) && wx == ox && wy == oy && ww == width &&
           wh == height;
  };
  // Watched before it is asked about: a window that then lies in our place is proven, whatever
  // happens to it afterwards is reported.
  const auto in_place = [&](Window w) {
    watch_window(display, w, true);
    return same_place(w, 0, 0);
  };
  if (!XQueryTree(display, own, &root, &parent, &children, &count)) return found;
  if (children) XFree(children);
  // Our window's origin in `parent`.
  int ox = x, oy = y;
  // Up through the frame, with each level's windows beneath ours (a frame is a few levels and a
  // few dozen windows deep). A change of an ancestor's place, or of which window holds ours, is
  // reported by the window that moved.
  Window below = own;
  for (int level = 0; level < 4 && parent && parent != root; ++level) {
    if (ox != 0 || oy != 0) break;
    watch_window(display, parent, false);
    proof.watched.push_back(parent);
    Window r = 0;
    int px = 0, py = 0;
    unsigned pw = 0, ph = 0, pb = 0, pd = 0;
    if (!XGetGeometry(display, parent, &r, &px, &py, &pw, &ph, &pb, &pd) || pw != width || ph != height) break;
    Window up = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) break;
    if (std::find(children, children + count, below) == children + count) {
      if (children) XFree(children);
      break;
    }
    found.ancestors.push_back(parent);
    // Each with the window it was found in. Bottom to top: those before ours are beneath it.
    std::vector<std::pair<Window, Window>> layer;
    for (unsigned i = 0; i < count && children[i] != below; ++i) {
      if (in_place(children[i])) layer.emplace_back(children[i], parent);
    }
    if (children) XFree(children);
    for (size_t i = 0; i < layer.size() && layer.size() < 256; ++i) {
      const auto [w, holder] = layer[i];
      Window p = 0, *inner = nullptr;
      unsigned n = 0;
      if (!XQueryTree(display, w, &r, &p, &inner, &n)) continue;
      // Still where it was found, now that it is watched.
      if (p == holder) {
        found.layers.push_back(w);
        proof.watched.push_back(w);
        for (unsigned k = 0; k < n; ++k)
          if (in_place(inner[k])) layer.emplace_back(inner[k], w);
      }
      if (inner) XFree(inner);
    }
    below = parent;
    parent = up;
    ox = px;
    oy = py;
  }
  return found;
}

// The frame around the bar, proven: walked again first where anything happened to it since the
// last walk. Null when it does not hold still long enough to be proven.
const Frame* proven_frame(Display* display, FrameProof& proof) {
  for (int walks = 0; walks < 3; ++walks) {
    if (still_proven(display, proof)) return &proof.frame;
    proof.since = XNextRequest(display);
    proof.watched.clear();
    proof.proven = true;
    proof.frame = walk_frame(display, proof);
  }
  return still_proven(display, proof) ? &proof.frame : nullptr;
}

struct Follower {
  explicit Follower(GtkWindow* bar) : window(bar) { gdk_window_add_filter(nullptr, &on_x_event, &proof); }
  ~Follower() { gdk_window_remove_filter(nullptr, &on_x_event, &proof); }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  GtkWindow* window = nullptr;
  // The bounding shape the window has (none: the whole window).
  std::optional<std::vector<Rect>> applied;
  // The bar's own colour (opaque RGB), as a frame last showed it.
  std::optional<uint32_t> colour;
  FrameProof proof;
};

Follower* follower_of(GtkWindow* window) { return static_cast<Follower*>(g_object_get_data(G_OBJECT(window), kKey)); }

// The frame being drawn into `cr` (`width` by `height` device pixels, the whole window) as a
// pixmap for the window's X background (None when it cannot be read). The window's picture
// reaches the screen a moment after it is drawn (later still on a busy machine), while its shape
// changes at once; X paints the background at once wherever it paints the window anew (a part the
// shape takes in, a part cleared), so there the new picture shows from the moment of the change,
// not a flat colour, a hole or the old picture.
Pixmap picture_pixmap(GdkWindow* gdk, cairo_t* cr, int scale, int width, int height) {
  std::vector<uint32_t> pixels = frame_pixels(cr, scale, 0, 0, width, height);
  if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return None;
  Display* x = GDK_WINDOW_XDISPLAY(gdk);
  GdkVisual* visual = gdk_window_get_visual(gdk);
  const Pixmap pixmap = XCreatePixmap(x, GDK_WINDOW_XID(gdk), static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<unsigned>(gdk_visual_get_depth(visual)));
  cairo_surface_t* target = cairo_xlib_surface_create(x, pixmap, gdk_x11_visual_get_xvisual(visual), width, height);
  cairo_surface_t* source = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                CAIRO_FORMAT_ARGB32, width, height, width * 4);
  cairo_t* copy = cairo_create(target);
  cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(copy, source, 0, 0);
  cairo_paint(copy);
  cairo_destroy(copy);
  cairo_surface_flush(target);
  cairo_surface_destroy(source);
  cairo_surface_destroy(target);
  return pixmap;
}

// What the frame being drawn changes on the screen, all at one moment: the window's shape, its
// picture (`picture_pixmap`, the window cleared to it) and the window manager's frame.
// The frame follows each change of the window's shape by itself (openbox shapes its frame like
// the window it holds), but only once it has heard of it, a moment and on a busy machine many
// frames later. Meanwhile its old shape is wrong both ways: where the bar grows, it still cuts the
// window at the old edge, so the picture of the larger bar is lost there and X later fills the
// part with the window's background (a flat band of the bar's colour with the header, the cats and
// the buttons cut at the old edge); where the bar shrinks, the frame's own picture still shows
// beside the new edge (black, on openbox). So the frame takes the window's new shape in the same
// moment, and its windows behind ours are painted the bar's colour for a manager that reshapes its
// frame its own way. Only a frame proven current (`FrameProof`) is touched.
//
// The desktop never waits on us: the server is held (so that no other program's request, a
// screenshot among them, falls between the changes) only for one batch of requests that await no
// answer, written to the server whole in one write, with every question about the frame asked
// before. Were the server held across a round trip, or across a write the socket could not take
// whole, an app stopped or slowed at that moment would freeze every other program on the desktop.
struct Picture {
  cairo_t* cr = nullptr;
  int scale = 1, width = 0, height = 0;
};

// The smallest output buffer Xlib may have: a batch that fits goes out in one flush, never in
// parts as the buffer fills.
constexpr size_t kLeastXlibBuffer = 2048;

// The batch's size on the wire, in bytes: the grab and its end, the background and the clearing of
// each frame window, the window's background, shape and clearing, and each ancestor's shape.
size_t batch_bytes(size_t frame_windows, size_t ancestors, const std::optional<std::vector<Rect>>& bands) {
  size_t bytes = 4 + 4 + frame_windows * (16 + 16);
  if (bands) bytes += 16 + (16 + 8 * bands->size()) + ancestors * 20 + 16;
  return bytes;
}

// Whether all the app has sent the server so far has left its socket: a small write then goes
// into the socket whole, at once.
bool sent_through(Display* x) {
  XFlush(x);
  int unsent = 0;
  return ioctl(ConnectionNumber(x), SIOCOUTQ, &unsent) == 0 && unsent == 0;
}

void shape_with_frame(GtkWindow* window, Follower& follower, const std::optional<std::vector<Rect>>& bands,
                      const std::optional<Picture>& picture = std::nullopt) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* x = GDK_WINDOW_XDISPLAY(gdk);
  const Window own = GDK_WINDOW_XID(gdk);
  // Made before the batch: a copy of the whole window takes a moment.
  const Pixmap pixmap = bands && picture ? picture_pixmap(gdk, picture->cr, picture->scale, picture->width, picture->height) : None;
  gdk_x11_display_error_trap_push(display);
  // Waiting here holds nothing: until the server has read what went before (a large picture on a
  // slow link), and the frame's walk where it changed.
  if (!sent_through(x)) XSync(x, False);
  follower.proof.own = own;
  const Frame* frame = follower.colour || bands ? proven_frame(x, follower.proof) : nullptr;
  const Frame none;
  const Frame& around = frame ? *frame : none;
  XFlush(x);
  const bool hold = batch_bytes(around.ancestors.size() + around.layers.size(), around.ancestors.size(), bands) <=
                    kLeastXlibBuffer;
  if (hold) gdk_x11_display_grab(display);
  if (follower.colour) {
    for (const auto* windows : {&around.ancestors, &around.layers}) {
      for (Window behind : *windows) {
        XSetWindowBackground(x, behind, 0xFF000000u | *follower.colour);
        XClearWindow(x, behind);
      }
    }
  }
  if (bands) {
    if (pixmap != None) XSetWindowBackgroundPixmap(x, own, pixmap);
    set_shape(window, *bands);
    // Each of them lies exactly where the window lies.
    for (Window ancestor : around.ancestors) {
      XShapeCombineShape(x, ancestor, ShapeBounding, 0, 0, own, ShapeBounding, ShapeSet);
    }
    if (pixmap != None) XClearArea(x, own, 0, 0, 0, 0, False);
  }
  if (hold) gdk_x11_display_ungrab(display);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (pixmap != None) XFreePixmap(x, pixmap);  // the window holds it as long as it is its background
}

// The window's X background, which X shows in a part of the window before its picture: `colour`
// (opaque RGB) until a frame that changes the shape gives it its own picture, or none (where a
// compositor blends the window's rest with the desk).
void set_background(GtkWindow* window, Follower& follower, std::optional<uint32_t> colour) {
  follower.colour = colour;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  if (colour) {
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), 0xFF000000u | *colour);
    shape_with_frame(window, follower, std::nullopt);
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
  shape_with_frame(window, *follower, bands, Picture{cr, scale, width, height});
  follower->applied = std::move(bands);
  return FALSE;
}

// A frame that repaints only part of the window (the page's damage, a step of a sprite) cannot
// tell where the bar is, so it leaves the shape as it was; yet where that part reaches past the
// bar's edge, the page may draw the bar larger or smaller there, and the picture would then run
// ahead of the shape (the part beyond the shape is lost, or an old outline stays). Such a part is
// widened to the whole window before it is drawn: each frame that may move the bar's edge sets
// the shape of the bar it draws. What changes well inside the bar (text, the cats) stays a small
// repaint.
constexpr int kEdgeBand = 4;  // device pixels inside the bar's extreme columns and bottom row

void widen_invalidation(GdkWindow* gdk, cairo_region_t* region) {
  gpointer widget = nullptr;
  gdk_window_get_user_data(gdk, &widget);
  if (!widget || !GTK_IS_WINDOW(widget)) return;
  Follower* follower = follower_of(GTK_WINDOW(widget));
  if (!follower || !needed(GTK_WINDOW(widget))) return;
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
  if (follower->applied && !follower->applied->empty()) {
    int left = INT32_MAX, right = INT32_MIN, bottom = 0;
    for (const Rect& band : *follower->applied) {
      left = std::min(left, band.x);
      right = std::max(right, band.x + band.width);
      bottom = std::max(bottom, band.y + band.height);
    }
    const cairo_rectangle_int_t inner{(left + kEdgeBand) / scale, 0, std::max(0, right - left - 2 * kEdgeBand) / scale,
                                      std::max(0, bottom - kEdgeBand) / scale};
    cairo_region_t* outside = cairo_region_copy(region);
    cairo_region_subtract_rectangle(outside, &inner);
    const bool within = cairo_region_is_empty(outside);
    cairo_region_destroy(outside);
    if (within) return;
  }
  const cairo_rectangle_int_t all{0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  cairo_region_union_rectangle(region, &all);
}

void widen_invalidation_of(GtkWidget* widget) {
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_invalidate_handler(gdk, &widen_invalidation);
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
  auto* follower = new Follower(window);
  g_object_set_data_full(G_OBJECT(window), kKey, follower, [](gpointer p) { delete static_cast<Follower*>(p); });
  // After the window's children (the web view and the sprites over it) have drawn the frame.
  g_signal_connect_after(window, "draw", G_CALLBACK(on_drawn), follower);
  widen_invalidation_of(GTK_WIDGET(window));
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) { widen_invalidation_of(widget); }), nullptr);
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
