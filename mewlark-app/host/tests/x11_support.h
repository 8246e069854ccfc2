#pragma once
// X11 reading shared by the end-to-end tests that look at the real app's windows.

#include <X11/Xlib.h>

#include <vector>

namespace mewlark::host::testing {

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

}  // namespace mewlark::host::testing
