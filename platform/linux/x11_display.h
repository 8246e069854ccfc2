#pragma once
// The process's shared X11 connection for the window and console backends. X11 is optional at
// run time: without DISPLAY, or when the server cannot be reached, every lookup reports nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mewlark::platform::x11 {

// True when a display connection is (or can be) open.
bool available();
std::vector<uint64_t> client_windows();
bool window_exists(uint64_t window);
bool window_viewable(uint64_t window);
std::optional<std::string> window_title(uint64_t window);
std::optional<uint64_t> active_window();
std::optional<uint32_t> window_pid(uint64_t window);

}  // namespace mewlark::platform::x11
