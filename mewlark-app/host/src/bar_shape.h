#pragma once
// The bar's window cut to the bar it draws, frame by frame, on an X server without a compositor:
// there the part of a window its page leaves transparent shows black, so the window's bounding
// shape (X SHAPE) follows what each frame paints, and the window keeps one size while the page
// opens, closes, grows and shrinks the bar inside it. Kept apart from the rest of the host because
// Xlib's headers define names that clash with ours.

#include <vector>

#include <gtk/gtk.h>

#include "mewlark/host/geometry.h"

namespace mewlark::host::bar_shape {

// True when `window`'s desktop needs its bounding shape to show only the bar: an X11 display (not
// XWayland) without a compositor, with the SHAPE extension. Asked at every resize: a compositor
// started or ended meanwhile counts from the next.
bool needed(GtkWindow* window);

// From now on, each frame of `window` sets its bounding shape to the bar that frame paints, as
// long as `needed`; where it no longer is, the shape is dropped. The frame's picture, the window's
// shape and the window manager's frame around it change at one moment (the picture through the
// window's X background, which X paints at once), so that no frame shows the bar cut, a flat band
// of its colour or its old outline. What a frame leaves transparent inside the bar gets the bar's
// own colour. No other program waits on it: the server is never held across a round trip or a
// wait, so an app stopped or slowed in the middle of a frame freezes nothing but itself. Once per
// window.
void follow(GtkWindow* window);

// Follows `window` (`follow`) wherever `needed`, now and whenever a compositor starts or ends
// while the app runs. Once per window; later calls do nothing.
void watch(GtkWindow* window);

// Before any frame has set it: the bounding shape is `bands` (the bar the page asked for).
void seed(GtkWindow* window, const std::vector<Rect>& bands);

}  // namespace mewlark::host::bar_shape
