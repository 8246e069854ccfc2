#pragma once
// A test's own connection to the X server, to look at the windows of a program under test as the
// window manager lists them and to move the pointer as a person does. Windows come and go while a
// test looks: an X error (a window gone) is ignored, and what it asked for reads as absent.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mewlark::testing {

class X11Probe {
 public:
  X11Probe() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X11Probe() {
    if (display_) XCloseDisplay(display_);
  }
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }

  // A window's 32-bit list property (`_NET_CLIENT_LIST`, `_NET_WM_PID`, ...); empty when absent.
  std::vector<long> longs(Window w, const char* name) const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }
  // The window's title (`_NET_WM_NAME`); empty when it has none.
  std::string title(Window w) const {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }
  // The top-level windows of `pid` the window manager lists, mapped or not.
  std::vector<Window> client_windows_of(pid_t pid) const {
    std::vector<Window> out;
    for (long w : longs(root(), "_NET_CLIENT_LIST")) {
      auto pids = longs(static_cast<Window>(w), "_NET_WM_PID");
      if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid) out.push_back(static_cast<Window>(w));
    }
    return out;
  }
  bool is_mapped(Window w) const {
    XSync(display_, False);
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
  }
  Window active_window() const {
    auto active = longs(root(), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : static_cast<Window>(active[0]);
  }

  // Puts the pointer somewhere without any device motion, as a program that warps it does.
  void warp_pointer(int x, int y) {
    XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  // Presses the left button at (x, y), moves by (dx, dy) in ten steps and releases, as a person
  // drags: the press is held a moment before the pointer moves. With `followed`, the button stays
  // down at the end, the pointer nudged a pixel to and fro, until `followed()` says the window's
  // move has begun (or 5 s pass), and it goes to the end once more before the release: on a loaded
  // machine the page may tell the app of a press on a drag region only after the last step, and
  // the window manager's move, begun from the press, follows the pointer only on motion after it
  // began. A person's hand keeps moving; ten fixed steps do not.
  void drag(int x, int y, int dx, int dy, const std::function<bool()>& followed = {}) {
    using namespace std::chrono_literals;
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(150ms);
    for (int step = 1; step <= 10; ++step) {
      XTestFakeMotionEvent(display_, -1, x + dx * step / 10, y + dy * step / 10, 0);
      XSync(display_, False);
      std::this_thread::sleep_for(30ms);
    }
    if (followed) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      for (int nudge = 1; !followed() && std::chrono::steady_clock::now() < until; nudge = -nudge) {
        XTestFakeMotionEvent(display_, -1, x + dx + (nudge > 0 ? 1 : 0), y + dy, 0);
        XSync(display_, False);
        std::this_thread::sleep_for(50ms);
      }
      XTestFakeMotionEvent(display_, -1, x + dx, y + dy, 0);
      XSync(display_, False);
      std::this_thread::sleep_for(50ms);
    }
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace mewlark::testing
