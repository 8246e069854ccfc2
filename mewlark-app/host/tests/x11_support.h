#pragma once
// X11 reading shared by the end-to-end tests that look at the real app's windows (the windows
// themselves and the pointer: tests/support/x11_probe.h).

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace mewlark::host::testing {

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
