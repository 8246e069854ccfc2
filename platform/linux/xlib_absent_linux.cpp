// The display code without Xlib, for the hook relay: it starts on every hook event and is linked
// statically, so it loads no library at all. Its questions to the display (window titles, the
// active window, a window's process) go over the X protocol connection of its own (x11_wire);
// everything else reports failure, as it does with no display.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_display.h"

#define MK_XLIB_FORWARD(lib, ret, name, params, args) \
  ret name params { return {}; }

#include "xlib_functions.inc"

bool mewlark::platform::x11::queries_over_wire() { return true; }
