#pragma once
// GNOME Terminal's route (gnome_terminal.cpp): a session in a GNOME Terminal tab, shown through the
// terminal's server (platform/gnome_terminal_bus.h). GNOME Terminal gives the program it starts in
// each tab GNOME_TERMINAL_SERVICE and GNOME_TERMINAL_SCREEN; the route reads them from the
// session's tab leader only (the process the server itself started for the tab), never from
// processes further in, whose copies may have come from elsewhere.
//
// - focus: the server is asked whether the tab is still open; the session's mark is written to
//   its own terminal, and the one tab the server lists under that title is the session's. That tab
//   is made its window's shown tab, the window showing the mark is brought forward, and the focus
//   succeeds only once the server says the tab is shown and the active window's title shows the
//   mark. A server that cannot be asked (no bus, no accessibility tree, no tab name in the tab's
//   environment) leaves the window route to bring the window forward, and the focus still
//   succeeds only when the server runs no other tab or the active window shows the mark: else it
//   fails in words, and the card says so.
// - type and close: the window route, which proves the session's tab shown before any key and
//   ends only the session's own tab.
//
// The route is given only to a session whose nearest host is GNOME Terminal's server: inherited
// GNOME_TERMINAL_* values never count.

#include <chrono>

namespace mewlark::terminal {

// How long the route waits for GNOME Terminal.
struct GnomeTerminalTimings {
  // For the server to list the session's tab under its mark, and then to show it in the active
  // window: only a jump that fails waits this long.
  std::chrono::milliseconds tab_shown_wait{3000};
  std::chrono::milliseconds poll{20};
};
GnomeTerminalTimings& gnome_terminal_timings();

}  // namespace mewlark::terminal
