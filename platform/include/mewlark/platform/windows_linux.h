#pragma once
// Top-level windows of the X display.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/windows.h"

namespace mewlark::platform {

// X11 over the process's own protocol connection (EWMH hints when a window manager provides them,
// XTEST for input); every call reports nothing when no display can be reached. Without a window
// manager the foreground window is the top-level window holding the input focus, and activation
// sets that focus.
class LinuxWindows final : public Windows {
 public:
  std::vector<WindowHandle> top_level_windows() override;
  bool is_window_visible(WindowHandle window) override;
  std::optional<std::string> window_title(WindowHandle window) override;
  // All windows are asked about in one round trip.
  std::optional<WindowHandle> first_visible_titled(std::string_view needle,
                                                   std::string (*fold)(std::string_view)) override;
  std::optional<WindowHandle> foreground_window() override;
  std::optional<Pid> window_process_id(WindowHandle window) override;
  bool is_window(WindowHandle window) override;
  std::optional<WindowHandle> top_level_window_of(WindowHandle window) override;
  bool is_minimized(WindowHandle window) override;
  void restore_window(WindowHandle window) override;
  bool activate_window(WindowHandle window) override;
  bool request_close(WindowHandle window) override;
  bool send_key(const KeyChord& chord) override;
  // The bare digit: what a terminal emulator passes on as the digit itself.
  KeyChord menu_choice_key(uint32_t index) override;
};

}  // namespace mewlark::platform
