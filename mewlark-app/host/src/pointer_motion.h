#pragma once
// Pointer motion anywhere on the screen, for the bar's hover probe: XInput 2 raw motion on the
// root window of an X11 display, over a connection of its own. Kept apart from the rest of the
// host because Xlib's headers define names (None, Status, key names) that clash with ours.

#include <gdk/gdk.h>

namespace mewlark::host::pointer_motion {

// True when `display` can report motion (X11 with XInput 2). From then on, while armed, any
// motion runs `on_motion(data)` on the UI thread. One watcher per process.
bool watch(GdkDisplay* display, void (*on_motion)(void*), void* data);
// Arms or disarms the report. While armed every motion event wakes the UI thread, so a caller
// that follows the pointer by other means disarms it. Arming returns once the server has taken
// it: motion after anything asked next is reported.
void arm(bool on);

// True when the X server has the pointer over no window but the root. On XWayland that is the
// pointer over a Wayland window or the bare desktop, where X is told nothing more: the position it
// reports stays where the pointer left the X windows.
bool over_no_x_window(GdkDisplay* display);

}  // namespace mewlark::host::pointer_motion
