#pragma once
// Top-level windows of the desktop. The Linux backend speaks X11/EWMH when a display is
// reachable and reports nothing otherwise; the fake serves a scripted window list and records
// what was done to it. Window handles are integers (the X11 window id, or a Windows HWND value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

using WindowHandle = int64_t;

enum class NamedKey { None, Enter, Tab, Escape, Backspace, Space, Up, Down, Left, Right };

// One key press with its modifiers: a character key, or a named key.
struct KeyChord {
  char32_t character = 0;
  NamedKey named = NamedKey::None;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // Top-level windows in enumeration (stacking-list) order.
  virtual std::vector<WindowHandle> top_level_windows() = 0;
  virtual bool is_window_visible(WindowHandle window) = 0;
  // The window's title; nullopt when it has none or cannot be read.
  virtual std::optional<std::string> window_title(WindowHandle window) = 0;
  // The first visible top-level window, in enumeration order, whose title folded by `fold`
  // contains `needle` (already folded). A backend that can ask about all of them at once does so.
  virtual std::optional<WindowHandle> first_visible_titled(std::string_view needle,
                                                           std::string (*fold)(std::string_view)) = 0;
  // The window that has the input focus now.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // The process that owns the window.
  virtual std::optional<Pid> window_process_id(WindowHandle window) = 0;

  // True while the handle names an existing window.
  virtual bool is_window(WindowHandle window) = 0;
  // The top-level window containing the given window (itself when top-level).
  virtual std::optional<WindowHandle> top_level_window_of(WindowHandle window) = 0;
  // Minimised (iconified).
  virtual bool is_minimized(WindowHandle window) = 0;
  // Restores a minimised window.
  virtual void restore_window(WindowHandle window) = 0;
  // Raises the window, makes it the foreground (active) window and gives it the input focus.
  // False when the system did not make it the foreground window.
  virtual bool activate_window(WindowHandle window) = 0;
  // Asks the window's owner to close it (WM_CLOSE, WM_DELETE_WINDOW) without waiting; false when
  // the request could not be delivered.
  virtual bool request_close(WindowHandle window) = 0;
  // Presses and releases one key with its modifiers in the foreground window.
  virtual bool send_key(const KeyChord& chord) = 0;
  // The key that picks option `index` + 1 (index 0 to 8) of a menu a program draws in its
  // terminal. A console delivers Ctrl+digit to the program as a key with its modifier; a terminal
  // emulator turns it into a control byte (Ctrl+2 becomes NUL) that such menus ignore.
  virtual KeyChord menu_choice_key(uint32_t index) = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::Windows> {
  static platform::Windows& instance();
};
}  // namespace mewlark

namespace mewlark::platform {

inline Windows& windows() { return Backend<Windows>::get(); }
using ScopedWindows = ScopedBackend<Windows>;

// The first visible top-level window, in enumeration order, whose title (folded by `fold`)
// contains the marker (folded the same way). An empty marker gives none at once. Searches are
// serialised process-wide.
std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker,
                                                        std::string (*fold)(std::string_view));
// The same, titles and marker lower-cased by Unicode rules. (The hook relay folds ASCII only, so
// that it does not load ICU: its markers are its own stamps.)
inline std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker) {
  return find_window_by_title_marker(marker, &to_lower);
}

// For a program that asks the display a few questions and exits (the helpers): its connection to
// the X server and everything it waits for share one budget of about a second for the whole run,
// and a display that failed once stays failed. Without it every call gets that budget of its own
// and a failed connection is made again at the next call. Call it before the first display call.
void limit_display_to_one_budget();

}  // namespace mewlark::platform
