#pragma once
// Konsole's route (konsole.cpp): a session in a Konsole tab, reached through Konsole's D-Bus
// interface (platform/konsole_bus.h). Konsole gives the shell it starts in each tab KONSOLE_DBUS_SERVICE, KONSOLE_DBUS_WINDOW and
// KONSOLE_DBUS_SESSION; the route reads them from the session's tab leader only (the process
// Konsole itself started for the tab), never from the agent, whose copies may have come from
// another Konsole far above. Just before every action it proves that the tab still runs that tab
// leader (the tab's processId) and finds the window that lists the tab now: tabs move between
// windows, and a window whose tab's program died still counts as a window to Konsole.
//
// - focus: the tab is made its window's current tab, the window is brought forward (on X11 by
//   its X window; on Wayland through the compositor, the window told apart from the process's
//   other windows by a mark put in the tab's title for the moment), and the tab is checked to
//   be the one shown.
// - type: the text goes to the tab itself, whichever tab or window is shown; only while the
//   tab's foreground process group, read just before, holds the session's agent (place/front.h).
// - close: the agent in front of the tab is asked to end, and hung up on as a closing tab would
//   while it stays in front: its own process group, or, when it shares its shell's group (started
//   from the shell's start-up file), the processes of that group besides the shell. Then the
//   shell, proven just before to be alone in front, is told to exit, as a user would; ` exit` is
//   never typed while anything else is in front. Konsole then drops the tab, and the window when
//   it held nothing else. A hang-up to the shell instead leaves the tab open with "Program 'bash'
//   crashed". Succeeds only once the tab has gone from every window.

//
// The route (routes.h, `make_konsole_route`) is given only to a session whose nearest host is
// Konsole: inherited KONSOLE_DBUS_* handles never count. A tab without Konsole's handles (Konsole
// without D-Bus), or a bus that cannot be reached, leaves every action to the window route; with
// none, the actions are refused.

#include <chrono>

namespace mewlark::terminal {

// How long the route waits for Konsole and the processes in its tab.
struct KonsoleTimings {
  std::chrono::milliseconds agent_end_wait{5000};  // for the shell to be back in front after the agent was asked to end
  std::chrono::milliseconds tab_close_wait{5000};  // for the tab (and its window) to go after the shell was told to exit
  std::chrono::milliseconds tab_switch_wait{1500};  // for a window brought forward to report the session's tab as current
  std::chrono::milliseconds title_wait{1000};  // for the compositor to show a window's new title
  std::chrono::milliseconds poll{50};
};
KonsoleTimings& konsole_timings();

}  // namespace mewlark::terminal
