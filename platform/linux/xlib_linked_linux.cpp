// The display code linked against libX11/libXtst, for the application: its one long-lived Xlib
// connection answers display questions more cheaply than a new connection per question would.

#include "x11_display.h"

bool mewlark::platform::x11::queries_over_wire() { return false; }
