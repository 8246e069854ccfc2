#pragma once
// The toolkit's display. The bar's placement, keep-above, input shape and the terminal focus work
// through X11, so GDK's X11 backend is the only one allowed (on a Wayland session, XWayland).

namespace mewlark::host {

// Starts GTK on the X display named by DISPLAY. A GDK_BACKEND the user exported for their other
// programs (often "wayland") does not stop it, and stays in the environment as it was: the
// programs we start get it unchanged. False when there is no X display to open.
bool init_gtk_on_x11();

}  // namespace mewlark::host
