#pragma once
// kitty's remote control, as kitty's route (kitty.cpp) uses it: a session in a kitty window is
// reached through kitty itself (no window system needed). The relay records the socket
// (KITTY_LISTEN_ON) and the window (KITTY_WINDOW_ID) it runs in. These are inherited by every program started in the window, so they count only when kitty
// is the session's nearest host; every action first checks that the window is still there and
// that the program kitty started in it is the session's tab leader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/place.h"

namespace mewlark::terminal {

using platform::Pid;

struct KittyTarget {
  std::string listen_on;  // "unix:/path" or "unix:@name"
  std::string window_id;  // kitty's window id, decimal
  Pid tab_leader = 0;     // the session's process kitty started in the window
};

// A kitty window as kitty's `ls` reports it.
struct KittyWindow {
  uint64_t id = 0;
  Pid pid = 0;  // the program kitty started in it (the shell)
  std::vector<Pid> foreground_pids;
  std::string title;
  bool active_in_tab = false;  // the window shown in its tab
  bool tab_active = false;     // its tab is the one shown in its OS window
  bool focused = false;        // has the keyboard focus (its OS window focused too)
  uint64_t os_window_id = 0;
  std::optional<int64_t> platform_window_id;  // the OS window's X window id, when kitty runs on X11
};

// Why kitty's route did not act.
struct KittyError {
  std::string text;
  // kitty could not be asked at all (its socket is gone, or it refuses remote control): nothing is
  // known about the session's window, and the window routes may still reach it.
  bool unreachable = false;
};
template <class T>
using KittyResult = std::expected<T, KittyError>;

// The target of a session whose identity recorded kitty's socket and window.
std::optional<KittyTarget> kitty_target_of(const SessionPlace& place);

// The session's kitty window, checked as above.
KittyResult<KittyWindow> find_kitty_window(const KittyTarget& target);
// Shows the session's window in kitty (its tab, then the window) and checks that kitty shows it.
// Raising kitty's OS window on the desktop is the window route's part: by `platform_window_id` on
// X11, else through the compositor.
KittyResult<KittyWindow> focus_kitty_window(const KittyTarget& target);
// Types `text` into the session's window, whatever has the focus. `refusal`, when given, is asked
// last, after the window was checked and just before the text goes: its reason stops the text.
KittyResult<void> send_kitty_text(const KittyTarget& target, std::string_view text,
                                  const std::function<std::optional<std::string>()>& refusal = {});
// Closes the session's window (its shell and the agent in it, not kitty's other windows) and
// waits until kitty no longer has it (at most `wait`).
KittyResult<void> close_kitty_window(const KittyTarget& target, std::chrono::milliseconds wait);

}  // namespace mewlark::terminal
