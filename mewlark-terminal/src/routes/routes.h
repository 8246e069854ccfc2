#pragma once
// Every route of the terminal layer, for the one chooser (choose.cpp) and the routes' tests: one
// file per route, each holding its program's primitives and its TerminalRoute, and the steps the
// routes share. Nothing outside routes/ makes a route; the drivers take the one `choose_route`
// gives them.

#include <chrono>
#include <memory>
#include <string>

#include "mewlark/base/clock.h"
#include "mewlark/terminal/route.h"
#include "window/evidence.h"

namespace mewlark::terminal {

// Each route waits as long as its `timings` say (route_timings.h).
//
// tmux.cpp: the session's tmux pane, through tmux's command line.
std::unique_ptr<TerminalRoute> make_tmux_route(const SessionPlace& place, const RouteTimings& timings);
// kitty.cpp: the session's kitty window, through kitty's remote control; the window route while
// kitty cannot be asked at all.
std::unique_ptr<TerminalRoute> make_kitty_route(const SessionPlace& place, const RouteTimings& timings,
                                                std::unique_ptr<TerminalRoute> window_route);
// konsole.cpp: the session's Konsole tab, over D-Bus; null for a session whose nearest host is not
// Konsole.
std::unique_ptr<TerminalRoute> make_konsole_route(const SessionPlace& place, const RouteTimings& timings,
                                                  std::unique_ptr<TerminalRoute> window_route);
// gnome_terminal.cpp: the session's GNOME Terminal tab, shown through the terminal's server and
// proven shown; null for a session whose nearest host is not GNOME Terminal's server.
std::unique_ptr<TerminalRoute> make_gnome_terminal_route(const SessionPlace& place, const RouteTimings& timings,
                                                         std::unique_ptr<TerminalRoute> window_route);
// wezterm.cpp: the session's WezTerm pane, through WezTerm's command line, while the application
// has WezTerm switched on.
std::unique_ptr<TerminalRoute> make_wezterm_route(const SessionPlace& place, const RouteServices& services,
                                                  std::unique_ptr<TerminalRoute> window_route);
// editor.cpp: the session's terminal inside VS Code, Cursor or a JetBrains IDE, through the bridge
// extension or the editor's tab elements, then its window.
std::unique_ptr<TerminalRoute> make_editor_route(const SessionPlace& place, const RouteServices& services);
// windows_terminal.cpp: the session's Windows Terminal tab, through the terminal's own command line
// and its tab elements.
std::unique_ptr<TerminalRoute> make_windows_terminal_route(const SessionPlace& place, const RouteServices& services,
                                                           std::unique_ptr<TerminalRoute> window_route);
// window.cpp: the session's window, found and checked by the window evidence; typing goes to it
// as real input once it is the active window and shows the session's tab.
std::unique_ptr<TerminalRoute> make_window_route(const SessionPlace& place, const RouteTimings& timings);
// none.cpp: a session outside any terminal, whose agent alone can be ended.
std::unique_ptr<TerminalRoute> make_no_terminal_route(const SessionPlace& place, const RouteTimings& timings);
// choose.cpp: a route that does nothing and says why.
std::unique_ptr<TerminalRoute> make_refusing_route(std::string name, std::string reason);

// Waits, asking every `poll`, until `done` holds or `limit` has passed; true when it held.
template <class Done>
bool wait_until(std::chrono::milliseconds limit, std::chrono::milliseconds poll, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_ms(poll.count());
  }
}

// A window step's outcome as a route's.
inline RouteOutcome route_outcome(const FocusResult& focused) {
  if (!focused) return std::unexpected(focused.error());
  return RouteDone{focused->pid, focused->window, std::nullopt};
}

// Ends the session's own tab (window/evidence.h) as a route's close.
inline RouteOutcome close_by_ending_tab(const SessionPlace& place, const RouteTimings& timings) {
  if (auto ended = end_session_tab(place, timings); !ended) return std::unexpected(ended.error());
  return RouteDone{place.tab_leader.value_or(0), std::nullopt, std::nullopt};
}

// window.cpp: what a route that reached the session's tab by other means (an editor's bridge, a
// WezTerm pane, a Windows Terminal tab) knows of the window: the active window, when it belongs to
// the session.
FocusedTerminal focused_by_active_window(const SessionPlace& place, Pid pid);

}  // namespace mewlark::terminal
