#pragma once
// The X11 facility of the window and console backends, the same in every program: one X protocol
// connection of the process's own (x11_wire), which loads no library. X11 is optional at run time:
// without DISPLAY, or when the server cannot be reached or stops answering, every lookup reports
// nothing and every action fails.
//
// By default each call gets the connection's time budget of its own and a connection that failed
// is made again at the next call (the application, which runs for days). A helper program asks a
// few questions and exits: after `limit_display_to_one_budget` (windows.h) its connection and
// everything it waits for share one budget for the whole run, and a display that failed once stays
// failed instead of costing the wait again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mewlark::platform::x11 {

std::vector<uint64_t> client_windows();
bool window_exists(uint64_t window);
bool window_viewable(uint64_t window);
std::optional<std::string> window_title(uint64_t window);
// The first viewable client window, among the newest ones, whose title `matches`; all windows are
// asked about together.
std::optional<uint64_t> first_titled(const std::function<bool(const std::string& title)>& matches);
// The active window (_NET_ACTIVE_WINDOW); without a window manager that keeps one, the top-level
// window holding the input focus.
std::optional<uint64_t> foreground();
std::optional<uint32_t> window_pid(uint64_t window);

// The top-level window containing `window`: the nearest ancestor that is a managed client, else
// the root's child above it.
std::optional<uint64_t> top_level_of(uint64_t window);
// Iconified (_NET_WM_STATE_HIDDEN, or ICCCM IconicState).
bool window_minimized(uint64_t window);
// Maps the window and raises it (de-iconifies a minimised one).
void map_raised(uint64_t window);
// Raises the window and asks for it to become active: through the window manager
// (_NET_ACTIVE_WINDOW) when there is one, else by setting the input focus. Does not wait for the
// window manager.
bool request_activation(uint64_t window);
// WM_DELETE_WINDOW when the window takes it, else _NET_CLOSE_WINDOW through the window manager;
// false when neither can be sent.
bool request_close(uint64_t window);
// XTEST: presses the modifiers, taps the key symbol, releases the modifiers.
bool tap_key(unsigned long keysym, bool ctrl, bool shift, bool alt);

}  // namespace mewlark::platform::x11
