#pragma once
// The process's shared X11 connection for the window and console backends. X11 is optional at
// run time: without DISPLAY, or when the server cannot be reached, every lookup reports nothing.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "x11_wire.h"

namespace mewlark::platform::x11 {

// True when a display connection is (or can be) open.
bool available();
// True in the helper programs: they ask the display a few questions and exit, so their questions
// go over an X protocol connection of their own (x11_wire) rather than through Xlib, and a
// display that does not answer there counts as no display (Xlib would wait for it for good).
bool queries_over_wire();
// A helper's one connection for the whole run, held (and locked) while the caller asks: opened at
// the first question, and when that fails, or the server stops answering later, every further
// question of the run reports nothing at once instead of paying the wait again. False in the app.
class HelperConnection {
 public:
  HelperConnection();
  explicit operator bool() const { return connection_ != nullptr; }
  x11wire::Connection* operator->() const { return connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  x11wire::Connection* connection_ = nullptr;
};
std::vector<uint64_t> client_windows();
bool window_exists(uint64_t window);
bool window_viewable(uint64_t window);
std::optional<std::string> window_title(uint64_t window);
std::optional<uint64_t> active_window();
std::optional<uint32_t> window_pid(uint64_t window);

// The top-level window containing `window`: the nearest ancestor that is a managed client, else
// the root's child above it.
std::optional<uint64_t> top_level_of(uint64_t window);
// True when a window manager announces the EWMH hint (in _NET_SUPPORTED).
bool wm_supports(const char* hint);
// The top-level window that holds the input focus.
std::optional<uint64_t> focus_top_level();
// Iconified (_NET_WM_STATE_HIDDEN, or ICCCM IconicState).
bool window_minimized(uint64_t window);
// Maps the window and raises it (de-iconifies a minimised one).
void map_raised(uint64_t window);
void map(uint64_t window);
// Raises the window and asks for it to become active: through the window manager
// (_NET_ACTIVE_WINDOW) when there is one, else by setting the input focus. Does not wait.
bool request_activation(uint64_t window);
// WM_DELETE_WINDOW when the window takes it, else _NET_CLOSE_WINDOW through the window manager;
// false when neither can be sent.
bool request_close(uint64_t window);
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> geometry(uint64_t window);
std::optional<std::pair<int, int>> pointer();
bool warp_pointer(int x, int y);
// XTest: a left click at the pointer's position.
bool click_left();
// XTest: presses the modifiers, taps the key symbol, releases the modifiers.
bool tap_key(unsigned long keysym, bool ctrl, bool shift, bool alt);

}  // namespace mewlark::platform::x11
