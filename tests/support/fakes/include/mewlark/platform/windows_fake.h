#pragma once
// A scripted window list for tests.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/platform/windows.h"

namespace mewlark::platform {

// A scripted window list. Every action is appended to `calls` as "<action> <handle>"
// ("restore 5", "activate 5", "close 5", "key ...").
class FakeWindows final : public Windows {
 public:
  struct Window {
    WindowHandle handle = 0;
    Pid pid = 0;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool accepts_close = true;  // false: the close request cannot be delivered
    // When set, the title as the window shows it now (a terminal's window, retitled by what its
    // terminals write); `title` is not read then.
    std::function<std::string()> title_now;
  };
  void add(Window window) { windows_.push_back(std::move(window)); }
  // Makes the handle stale: it no longer names a window.
  void destroy(WindowHandle window);
  // A child window (such as a terminal's text area) inside a top-level window.
  void add_child(WindowHandle child, WindowHandle top_level) { children_.emplace_back(child, top_level); }
  void set_foreground(std::optional<WindowHandle> window) { foreground_ = window; }
  // When set, activation does not make the window the foreground window.
  void refuse_foreground(bool refuse) { refuse_foreground_ = refuse; }
  Window* window(WindowHandle handle);

  std::vector<std::string> calls;
  // Ctrl+digit picks a menu option, as in a console; false: the bare digit, as under X11.
  bool ctrl_menu_choice = true;
  // A delivered close request destroys the window at once, as a terminal without a confirmation does.
  bool close_destroys = false;

  std::vector<WindowHandle> top_level_windows() override;
  bool is_window_visible(WindowHandle window) override;
  std::optional<std::string> window_title(WindowHandle window) override;
  // Asks about each window in turn.
  std::optional<WindowHandle> first_visible_titled(std::string_view needle,
                                                   std::string (*fold)(std::string_view)) override;
  std::optional<WindowHandle> foreground_window() override { return foreground_; }
  std::optional<Pid> window_process_id(WindowHandle window) override;
  bool is_window(WindowHandle window) override;
  std::optional<WindowHandle> top_level_window_of(WindowHandle window) override;
  bool is_minimized(WindowHandle window) override;
  void restore_window(WindowHandle window) override;
  bool activate_window(WindowHandle window) override;
  bool request_close(WindowHandle window) override;
  bool send_key(const KeyChord& chord) override;
  KeyChord menu_choice_key(uint32_t index) override;

 private:
  const Window* find(WindowHandle window) const;
  std::vector<Window> windows_;
  std::vector<std::pair<WindowHandle, WindowHandle>> children_;
  std::optional<WindowHandle> foreground_;
  bool refuse_foreground_ = false;
};

}  // namespace mewlark::platform
