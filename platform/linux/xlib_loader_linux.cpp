// Xlib and XTest loaded at their first use instead of at program start. The hook relay links the
// display code with these definitions in place of libX11/libXtst: it starts on every hook event,
// most runs never reach the display (no DISPLAY, or nothing to look up), and loading the X11
// libraries costs more than the rest of such a run. When a library cannot be loaded every call
// reports failure (XOpenDisplay gives no display), which the display code already treats as
// "no display".
//
// Each definition must match Xlib's own declaration (the compiler checks it against the headers).
// A new Xlib call in x11_display_linux.cpp needs its line here, or the relay does not link.

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

enum class Lib { X11, Xtst };

// Each library is opened at its first use (XTest only when input is synthesised) and kept.
void* library(Lib lib) {
  if (lib == Lib::X11) {
    static void* const x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    return x11;
  }
  static void* const xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  return xtst;
}

void* symbol(Lib lib, const char* name) {
  void* handle = library(lib);
  return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace

#define MK_XLIB_FORWARD(lib, ret, name, params, args)                                      \
  ret name params {                                                                        \
    static const auto fn = reinterpret_cast<decltype(&name)>(symbol(Lib::lib, #name));     \
    if (!fn) return {};                                                                    \
    return fn args;                                                                        \
  }

MK_XLIB_FORWARD(X11, Display*, XOpenDisplay, (_Xconst char* name), (name))
MK_XLIB_FORWARD(X11, XErrorHandler, XSetErrorHandler, (XErrorHandler handler), (handler))
MK_XLIB_FORWARD(X11, Atom, XInternAtom, (Display* d, _Xconst char* name, Bool only_if_exists),
                (d, name, only_if_exists))
MK_XLIB_FORWARD(X11, int, XGetWindowProperty,
                (Display* d, Window w, Atom property, long offset, long length, Bool del, Atom req_type,
                 Atom* actual_type, int* actual_format, unsigned long* nitems, unsigned long* bytes_after,
                 unsigned char** prop),
                (d, w, property, offset, length, del, req_type, actual_type, actual_format, nitems,
                 bytes_after, prop))
MK_XLIB_FORWARD(X11, int, XFree, (void* data), (data))
MK_XLIB_FORWARD(X11, Status, XQueryTree,
                (Display* d, Window w, Window* root, Window* parent, Window** children, unsigned int* n),
                (d, w, root, parent, children, n))
MK_XLIB_FORWARD(X11, Status, XFetchName, (Display* d, Window w, char** name), (d, w, name))
MK_XLIB_FORWARD(X11, int, XFlush, (Display* d), (d))
MK_XLIB_FORWARD(X11, int, XSync, (Display* d, Bool discard), (d, discard))
MK_XLIB_FORWARD(X11, int, XGetInputFocus, (Display* d, Window* focus, int* revert_to), (d, focus, revert_to))
MK_XLIB_FORWARD(X11, int, XSetInputFocus, (Display* d, Window focus, int revert_to, Time time),
                (d, focus, revert_to, time))
MK_XLIB_FORWARD(X11, Status, XGetWMProtocols, (Display* d, Window w, Atom** protocols, int* count),
                (d, w, protocols, count))
MK_XLIB_FORWARD(X11, Status, XGetWindowAttributes, (Display* d, Window w, XWindowAttributes* attributes),
                (d, w, attributes))
MK_XLIB_FORWARD(X11, KeyCode, XKeysymToKeycode, (Display* d, KeySym keysym), (d, keysym))
MK_XLIB_FORWARD(X11, int, XMapRaised, (Display* d, Window w), (d, w))
MK_XLIB_FORWARD(X11, int, XMapWindow, (Display* d, Window w), (d, w))
MK_XLIB_FORWARD(X11, int, XRaiseWindow, (Display* d, Window w), (d, w))
MK_XLIB_FORWARD(X11, Bool, XQueryPointer,
                (Display* d, Window w, Window* root, Window* child, int* root_x, int* root_y, int* win_x,
                 int* win_y, unsigned int* mask),
                (d, w, root, child, root_x, root_y, win_x, win_y, mask))
MK_XLIB_FORWARD(X11, Status, XSendEvent, (Display* d, Window w, Bool propagate, long mask, XEvent* event),
                (d, w, propagate, mask, event))
MK_XLIB_FORWARD(X11, Bool, XTranslateCoordinates,
                (Display* d, Window src, Window dest, int src_x, int src_y, int* dest_x, int* dest_y,
                 Window* child),
                (d, src, dest, src_x, src_y, dest_x, dest_y, child))
MK_XLIB_FORWARD(X11, int, XWarpPointer,
                (Display* d, Window src, Window dest, int src_x, int src_y, unsigned int src_width,
                 unsigned int src_height, int dest_x, int dest_y),
                (d, src, dest, src_x, src_y, src_width, src_height, dest_x, dest_y))
MK_XLIB_FORWARD(Xtst, int, XTestFakeKeyEvent, (Display* d, unsigned int keycode, Bool is_press, unsigned long delay),
                (d, keycode, is_press, delay))
MK_XLIB_FORWARD(Xtst, int, XTestFakeButtonEvent,
                (Display* d, unsigned int button, Bool is_press, unsigned long delay), (d, button, is_press, delay))
