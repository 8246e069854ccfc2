#pragma once
// X11 reading shared by the end-to-end tests that look at the real app's windows.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace mewlark::host::testing {

// Presses the left button at (x, y), moves by (dx, dy) in ten steps and releases, as a person
// drags: the press is held a moment before the pointer moves. With `followed`, the button stays
// down at the end, the pointer nudged a pixel to and fro, until `followed()` says the window's move
// has begun (or 5 s pass), and it goes to the end once more before the release: on a loaded
// machine the page may tell the app of a press on a drag region only after the last step, and the
// window manager's move, begun from the press, follows the pointer only on motion after it began.
// A person's hand keeps moving; ten fixed steps do not.
inline void drag_pointer(Display* display, int x, int y, int dx, int dy, const std::function<bool()>& followed = {}) {
  using namespace std::chrono_literals;
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XSync(display, False);
  std::this_thread::sleep_for(150ms);
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(display, -1, x + dx * step / 10, y + dy * step / 10, 0);
    XSync(display, False);
    std::this_thread::sleep_for(30ms);
  }
  if (followed) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int nudge = 1; !followed() && std::chrono::steady_clock::now() < until; nudge = -nudge) {
      XTestFakeMotionEvent(display, -1, x + dx + (nudge > 0 ? 1 : 0), y + dy, 0);
      XSync(display, False);
      std::this_thread::sleep_for(50ms);
    }
    XTestFakeMotionEvent(display, -1, x + dx, y + dy, 0);
    XSync(display, False);
    std::this_thread::sleep_for(50ms);
  }
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
}

// A window's 32-bit list property (`_NET_CLIENT_LIST`, `_NET_WM_PID`, ...); empty when absent.
inline std::vector<long> window_longs(Display* display, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// The smallest rectangle around a window's input shape, in its own coordinates, as the X server
// holds it: the bar as it takes clicks (its window keeps one size).
struct ShapeBounds {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};
inline std::optional<ShapeBounds> input_shape_bounds(Display* display, Window w) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, w, ShapeInput, &count, &ordering);
  if (!rects) return std::nullopt;
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (int i = 0; i < count; ++i) {
    left = std::min(left, static_cast<int>(rects[i].x));
    top = std::min(top, static_cast<int>(rects[i].y));
    right = std::max(right, rects[i].x + static_cast<int>(rects[i].width));
    bottom = std::max(bottom, rects[i].y + static_cast<int>(rects[i].height));
  }
  XFree(rects);
  if (count == 0) return std::nullopt;
  return ShapeBounds{left, top, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

}  // namespace mewlark::host::testing
