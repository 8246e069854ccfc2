#include "x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace mewlark::platform::x11 {
namespace {

// Windows vanish between listing and reading; such errors must not end the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

void (*g_display_lost)() = nullptr;
std::atomic<bool> g_display_lost_once{false};

// Xlib calls this when a connection breaks and ends the process when it returns; the handler ends
// it through the application's own shutdown instead, so nothing runs exit handlers under the
// threads that are still working. Only the first caller gets through; a second thread that loses
// its connection meanwhile waits here for the process to end.
int display_io_error(Display*) {
  if (!g_display_lost_once.exchange(true)) g_display_lost();
  for (;;) ::pause();
}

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

namespace {

// The window's ancestors from itself up to (not including) the root.
std::vector<Window> ancestors_locked(Display* d, Window w) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d);
  while (w != 0 && w != root && out.size() < 64) {
    out.push_back(w);
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) return {};
    if (children) XFree(children);
    w = parent;
  }
  return out;
}

std::optional<uint64_t> top_level_locked(Display* d, Window w) {
  auto chain = ancestors_locked(d, w);
  if (chain.empty()) return std::nullopt;
  auto clients = property_items<uint64_t>(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
  for (Window a : chain)
    for (uint64_t c : clients)
      if (c == a) return a;
  return chain.back();
}

bool wm_supports_locked(Display* d, const char* hint) {
  Atom wanted = XInternAtom(d, hint, True);
  if (wanted == None) return false;
  for (auto a : property_items<uint64_t>(d, DefaultRootWindow(d), "_NET_SUPPORTED", XA_ATOM))
    if (a == wanted) return true;
  return false;
}

bool send_client_message(Display* d, Window target, Window about, const char* type, long l0, long l1,
                         long mask) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = about;
  event.xclient.message_type = XInternAtom(d, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  Status sent = XSendEvent(d, target, False, mask, &event);
  XFlush(d);
  return sent != 0;
}

}  // namespace

std::optional<uint64_t> top_level_of(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d || window == 0) return std::nullopt;
  return top_level_locked(d, static_cast<Window>(window));
}

bool wm_supports(const char* hint) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  return d && wm_supports_locked(d, hint);
}

std::optional<uint64_t> focus_top_level() {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return std::nullopt;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return top_level_locked(d, focus);
}

bool window_minimized(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", True);
  if (hidden != None)
    for (auto a : property_items<uint64_t>(d, static_cast<Window>(window), "_NET_WM_STATE", XA_ATOM))
      if (a == hidden) return true;
  Atom wm_state = XInternAtom(d, "WM_STATE", True);
  if (wm_state == None) return false;
  auto state = property_items<uint64_t>(d, static_cast<Window>(window), "WM_STATE", wm_state);
  return !state.empty() && state[0] == IconicState;
}

void map_raised(uint64_t window) {
  std::lock_guard lock(x_mutex());
  if (Display* d = display_locked()) {
    XMapRaised(d, static_cast<Window>(window));
    XFlush(d);
  }
}

void map(uint64_t window) {
  std::lock_guard lock(x_mutex());
  if (Display* d = display_locked()) {
    XMapWindow(d, static_cast<Window>(window));
    XFlush(d);
  }
}

bool request_activation(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  Window w = static_cast<Window>(window);
  XRaiseWindow(d, w);
  if (wm_supports_locked(d, "_NET_ACTIVE_WINDOW")) {
    // Source 2: a pager acting for the user, which window managers honour without focus-stealing
    // prevention.
    return send_client_message(d, DefaultRootWindow(d), w, "_NET_ACTIVE_WINDOW", 2, CurrentTime,
                               SubstructureRedirectMask | SubstructureNotifyMask);
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

bool request_close(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  Window w = static_cast<Window>(window);
  Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom* protocols = nullptr;
  int count = 0;
  bool takes_delete = false;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    for (int i = 0; i < count; ++i) takes_delete = takes_delete || protocols[i] == delete_window;
    if (protocols) XFree(protocols);
  }
  if (takes_delete)
    return send_client_message(d, w, w, "WM_PROTOCOLS", static_cast<long>(delete_window), CurrentTime,
                               NoEventMask);
  if (wm_supports_locked(d, "_NET_CLOSE_WINDOW"))
    return send_client_message(d, DefaultRootWindow(d), w, "_NET_CLOSE_WINDOW", CurrentTime, 2,
                               SubstructureRedirectMask | SubstructureNotifyMask);
  return false;
}

std::optional<Geometry> geometry(uint64_t window) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, static_cast<Window>(window), &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Geometry{x, y, attrs.width, attrs.height};
}

std::optional<std::pair<int, int>> pointer() {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return std::nullopt;
  Window root_ret = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &root_x, &root_y, &win_x, &win_y, &mask))
    return std::nullopt;
  return std::pair{root_x, root_y};
}

bool warp_pointer(int x, int y) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  return true;
}

bool click_left() {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  bool ok = XTestFakeButtonEvent(d, 1, True, CurrentTime) && XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return ok;
}

bool tap_key(unsigned long keysym, bool ctrl, bool shift, bool alt) {
  std::lock_guard lock(x_mutex());
  Display* d = display_locked();
  if (!d) return false;
  KeyCode code = XKeysymToKeycode(d, static_cast<KeySym>(keysym));
  if (code == 0) return false;
  std::vector<KeyCode> modifiers;
  if (ctrl) modifiers.push_back(XKeysymToKeycode(d, XK_Control_L));
  if (shift) modifiers.push_back(XKeysymToKeycode(d, XK_Shift_L));
  if (alt) modifiers.push_back(XKeysymToKeycode(d, XK_Alt_L));
  bool ok = true;
  for (KeyCode m : modifiers) ok = XTestFakeKeyEvent(d, m, True, CurrentTime) && ok;
  ok = XTestFakeKeyEvent(d, code, True, CurrentTime) && ok;
  ok = XTestFakeKeyEvent(d, code, False, CurrentTime) && ok;
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
    ok = XTestFakeKeyEvent(d, *it, False, CurrentTime) && ok;
  XSync(d, False);
  return ok;
}

}  // namespace mewlark::platform::x11

namespace mewlark::platform {

void on_display_connection_lost(void (*handler)()) {
  x11::g_display_lost = handler;
  XSetIOErrorHandler(handler ? &x11::display_io_error : nullptr);
}

}  // namespace mewlark::platform
