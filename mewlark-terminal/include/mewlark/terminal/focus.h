#pragma once
// The focus command behind `focus_terminal`: the session's place, found once from the store's copy
// of its identity (a session with nothing to locate its terminal by is refused), and the one route
// that reaches it (route.h) brings the session's tab or pane forward with its window.
//
// The routes block their thread for the window and process calls; run it off the UI thread.

#include <expected>
#include <string>
#include <string_view>

#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

// The pid whose window was brought forward (0 when reached by a bare window handle), or the
// error text for the page.
using FocusOutcome = std::expected<Pid, std::string>;

FocusOutcome focus_terminal(std::string_view session_id, const RouteServices& services);

}  // namespace mewlark::terminal
