#include "x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>

namespace mewlark::platform::x11 {
namespace {

// Windows vanish between listing and reading; such errors must not end the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::mutex& x_mutex() {
  static std::mutex m;
  return m;
}

Display* display_locked() {
  static Display* display = [] () -> Display* {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
  }();
  return display;
}

// One property of a window as raw items; empty when it is missing or of another type.
template <class Item>
std::vector<Item> property_items(Display* d, Window w, const char* name, Atom type) {
  std::vector<Item> out;
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return out;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual_type, &format, &count, &after,
                         &data) != Success)
    return out;
  if (data && actual_type == type) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as long
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Item>(items[i]));
    } else if (format == 8) {
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Item>(data[i]));
    }
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

bool available() {
  std::lock_guard lock(x_mutex());
  return display_locked() != nullptr;
}

std::vector<uint64_t> client_windows() {
  std::lock_guard lock(x_mutex());
  std::vector<uint64_t> out;
  Display* d = display_locked();
  if (!d) return out;
  Window root = DefaultRootWindow(d);
  for (auto w : property_items<uint64_t>(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) out.push_back(w);
  if (!out.empty()) return out;
  // Without a window manager there is no client list: fall back to the root's children.
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root_ret, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) out.push_back(children[i]);
    if (children) XFree(children);
  }
  return out;
}

bool window_exists(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d || window == 0) return false;
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, static_cast<Window>(window), &attrs) != 0;
}

bool window_viewable(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, static_cast<Window>(window), &attrs)) return false;
  return attrs.map_state == IsViewable;
}

std::optional<std::string> window_title(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return std::nullopt;
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  auto bytes = property_items<char>(d, static_cast<Window>(window), "_NET_WM_NAME", utf8);
  if (!bytes.empty()) return std::string(bytes.begin(), bytes.end());
  char* name = nullptr;
  if (XFetchName(d, static_cast<Window>(window), &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

std::optional<uint64_t> active_window() {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return std::nullopt;
  auto items = property_items<uint64_t>(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (items.empty() || items[0] == 0) return std::nullopt;
  return items[0];
}

std::optional<uint32_t> window_pid(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return std::nullopt;
  auto items = property_items<uint32_t>(d, static_cast<Window>(window), "_NET_WM_PID", XA_CARDINAL);
  if (items.empty()) return std::nullopt;
  return items[0];
}

}  // namespace mewlark::platform::x11
