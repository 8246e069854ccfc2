#pragma once
// tmux as a terminal route: a session whose agent runs in a tmux pane is reached through tmux's
// own command line, with no window system in between. Focus selects the pane's window and the
// pane and raises the terminal window of the tmux client that shows it; an answer is sent to the
// pane with `send-keys`; dismiss kills the pane. Each action first checks that the session's
// nearest host is that very tmux server and that the process tmux started in the pane is the
// session's tab leader, and refuses otherwise: TMUX and TMUX_PANE are inherited by everything
// started in a pane, other terminals included.
//
// Every call starts `tmux -S <socket>` as a short-lived child (2-second limit): call them from
// workers, never the UI thread.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/terminal/identity.h"
#include "window/evidence.h"

namespace mewlark::terminal {

inline constexpr std::chrono::milliseconds kTmuxTimeLimit{2000};

// Runs `tmux -S <socket> <args...>`; its standard output, or a failure text (tmux's own message
// when it gave one).
std::expected<std::string, std::string> run_tmux(const std::string& socket, const std::vector<std::string>& args);

struct TmuxPaneInfo {
  Pid pane_pid = 0;     // the process tmux started in the pane
  std::string session;  // "$1"
  std::string window;   // "@2"
};
// The session's pane, checked now. Fails when the session has no tmux pane, when the pane is
// gone, or when the process in it is not one of the session's chain.
std::expected<TmuxPaneInfo, std::string> check_session_tmux_pane(const SessionPlace& place);

// Selects the pane's window and the pane, then raises the terminal window of the most recently
// active client attached to the pane's session.
FocusResult focus_tmux_pane(const SessionPlace& place);
// Types the text into the pane literally (no key names).
std::expected<void, std::string> send_tmux_text(const SessionPlace& place, std::string_view text);
// Kills the pane and confirms it is gone.
std::expected<void, std::string> kill_tmux_pane(const SessionPlace& place);

}  // namespace mewlark::terminal
