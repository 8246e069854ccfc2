#pragma once
// The routes of the terminal layer and the one place that chooses among them.
//
// `choose_route` takes the session's proven place and gives the route that reaches it:
//   - Windows Terminal, when the session recorded one (its tab routes);
//   - the program that is the session's nearest host, when it can be asked: tmux (its pane),
//     kitty (its window, through its remote control), WezTerm (its pane), Konsole (its tab, over
//     D-Bus), an editor (its bridge extension and terminal tab);
//   - otherwise the session's window (an X window, or a native window through the compositor);
//   - a session without any terminal host: a route that shows and types nothing and ends only the
//     agent's own process.
// A program route that finds its program cannot be asked at all (kitty without remote control,
// Konsole without its bus) goes on with the window route; one that can be asked and refuses is
// the answer.

#include <memory>

#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/route.h"
#include "window/evidence.h"

namespace mewlark::terminal {

// The route for the session; never null (a route that refuses, with its reason, at worst).
std::unique_ptr<TerminalRoute> choose_route(const SessionPlace& place, const FocusRoutes& services);

// The session's window, found and checked by the evidence rules of session_target.h; typing goes
// to it as real input once it is the active window and shows the session's tab.
std::unique_ptr<TerminalRoute> make_window_route(const SessionPlace& place, const FocusRoutes& services);

// A route that does nothing and says why.
std::unique_ptr<TerminalRoute> make_refusing_route(std::string name, std::string reason);

// A window step's outcome as a route's.
inline RouteOutcome route_outcome(const FocusResult& focused) {
  if (!focused) return std::unexpected(focused.error());
  return RouteDone{focused->pid, focused->window};
}

// Ends the session's own tab (session_target.h) as a route's close.
inline RouteOutcome close_by_ending_tab(const SessionPlace& place) {
  if (auto ended = end_session_tab(place); !ended) return std::unexpected(ended.error());
  return RouteDone{place.tab_leader.value_or(0), std::nullopt};
}

// What a route that reached the session's tab by other means (an editor's bridge, a WezTerm pane,
// a Windows Terminal tab) knows of the window: the active window, when it belongs to the session.
FocusedTerminal focused_by_active_window(const SessionPlace& place, Pid pid);

}  // namespace mewlark::terminal
