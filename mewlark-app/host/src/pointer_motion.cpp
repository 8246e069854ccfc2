#include "pointer_motion.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <string>

namespace mewlark::host::pointer_motion {
namespace {

// A connection of its own: event selections belong to a connection, so selecting raw motion here
// cannot disturb the toolkit's selections on its connection, and the toolkit never sees the
// events.
struct Watcher {
  Display* display = nullptr;
  int opcode = -1;
  bool armed = false;
  void (*on_motion)(void*) = nullptr;
  void* data = nullptr;
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

gboolean readable(gint, GIOCondition, gpointer) {
  Watcher& w = watcher();
  bool moved = false;
  while (XPending(w.display) > 0) {
    XEvent event;
    XNextEvent(w.display, &event);
    moved = moved || (event.type == GenericEvent && event.xcookie.extension == w.opcode &&
                      event.xcookie.evtype == XI_RawMotion);
  }
  // Events already on their way when the report was disarmed do not count.
  if (moved && w.armed) w.on_motion(w.data);
  return G_SOURCE_CONTINUE;
}

void select(bool on) {
  Watcher& w = watcher();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(w.display, DefaultRootWindow(w.display), &mask, 1);
  // Armed, the server has taken the selection before anything the caller asks next on its own
  // connection: motion after that answer cannot go unreported.
  if (on) XSync(w.display, False);
  else XFlush(w.display);
}

}  // namespace

bool watch(GdkDisplay* display, void (*on_motion)(void*), void* data) {
  if (!display || !GDK_IS_X11_DISPLAY(display) || watcher().display) return false;
  const std::string name = DisplayString(gdk_x11_display_get_xdisplay(display));
  Display* x = XOpenDisplay(name.c_str());
  if (!x) return false;
  int opcode = 0, first_event = 0, first_error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(x, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(x, &major, &minor) != Success || major < 2) {
    XCloseDisplay(x);
    return false;
  }
  watcher() = Watcher{x, opcode, false, on_motion, data};
  g_unix_fd_add(ConnectionNumber(x), G_IO_IN, &readable, nullptr);
  return true;
}

void arm(bool on) {
  Watcher& w = watcher();
  if (!w.display || w.armed == on) return;
  w.armed = on;
  select(on);
}

bool over_no_x_window(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return false;
  return child == None;
}

}  // namespace mewlark::host::pointer_motion
