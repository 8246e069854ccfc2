#pragma once
// How long the terminal routes wait for what they asked of a terminal, an editor, its bridge
// extension or the window manager. The values here are the product's; the focus, answer and
// dismiss commands are given them with their other services (RouteServices), and only tests give
// shorter ones.

#include <chrono>
#include <cstdint>

namespace mewlark::terminal {

// The IDE bridge protocol's waits (ide_bridge.h).
struct BridgeTimings {
  int64_t result_poll_ms = 100;  // between attempts to read a result document
  int result_attempts = 12;
  int64_t settle_ms = 80;  // after raising the IDE window, before the request
};

// The answer's pause after the focus dispatch, before the key (answer.h).
struct AnswerTimings {
  int64_t settle_ms = 520;
};

// How long ending a tab, an agent or a window waits for what it asked.
struct TabEndTimings {
  std::chrono::milliseconds hang_up_wait{2000};    // after a tab's hang-up, before asking plainly
  std::chrono::milliseconds terminate_wait{2000};  // after that (or for an agent alone), before giving up
  std::chrono::milliseconds window_close_wait{3000};
};

// How long the window evidence waits for a terminal to show a title mark written to it.
struct TitleMarkTimings {
  std::chrono::milliseconds shown_wait{1000};
};

// How long Konsole's route waits for Konsole and the processes in its tab.
struct KonsoleTimings {
  std::chrono::milliseconds agent_end_wait{5000};  // for the shell to be back in front after the agent was asked to end
  std::chrono::milliseconds tab_close_wait{5000};  // for the tab (and its window) to go after the shell was told to exit
  std::chrono::milliseconds tab_switch_wait{1500};  // for a window brought forward to report the session's tab as current
  std::chrono::milliseconds title_wait{1000};  // for the compositor to show a window's new title
  std::chrono::milliseconds poll{50};
};

// How long GNOME Terminal's route waits for GNOME Terminal.
struct GnomeTerminalTimings {
  // For the server to list the session's tab under its mark, and then to show it in the active
  // window: only a jump that fails waits this long.
  std::chrono::milliseconds tab_shown_wait{3000};
  std::chrono::milliseconds poll{20};
};

// Every wait of the routes and their drivers.
struct RouteTimings {
  BridgeTimings bridge;
  AnswerTimings answer;
  TabEndTimings tab_end;
  TitleMarkTimings title_mark;
  KonsoleTimings konsole;
  GnomeTerminalTimings gnome_terminal;
  // Windows Terminal: between selecting a tab and closing it.
  int64_t windows_terminal_close_settle_ms = 80;
};

}  // namespace mewlark::terminal
