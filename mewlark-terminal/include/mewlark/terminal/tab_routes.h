#pragma once
// Plugs the tab-level routes (IDE terminal tab, WezTerm pane, Windows Terminal tab and its
// ordinal inference) into the focus dispatch. The application supplies what only it has: its
// settings and the session store.

#include <functional>
#include <vector>

#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/wezterm.h"
#include "routes/windows_terminal.h"

namespace mewlark::terminal {

struct TabRouteServices {
  WezTermFocusServices wezterm;
  // The Windows Terminal facts of every session of the store, copied under its lock.
  std::function<std::vector<SessionTabFacts>()> session_tab_facts;
};

void install_tab_routes(FocusRoutes& routes, TabRouteServices services);

}  // namespace mewlark::terminal
