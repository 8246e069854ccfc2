#pragma once
// Dismissing a session: its id joins the dismissed set (the supervisor ignores its events until
// a new prompt), the route that reaches the session's terminal (route.h) ends the session's own
// tab, pane or window, and only then does its card go. What is ended is the session's alone: its
// tmux or WezTerm pane, its kitty window, its Konsole tab, its Windows Terminal tab, its own tab's
// processes (a hang-up, as when the terminal closes the tab), or its window when that window shows
// nothing else; a session outside any terminal has its agent alone ended. Nothing above the
// session's terminal host is ever signalled. When the close cannot be done, or is refused, the
// command fails with the reason and the card stays.
//
// A session that no longer runs in its terminal (its agent has ended, or the same agent process
// has gone on with a newer session) has nothing of its own left to end: its card goes and its
// terminal, which may be in use, is left alone.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

// What dismissing changes in the application: its dismissed set, its session store and the
// session list on the page.
struct DismissServices {
  std::function<void(std::string_view session_id)> insert_dismissed;
  // Takes the id out of the dismissed set again when the close failed and the card stays.
  std::function<void(std::string_view session_id)> erase_dismissed;
  std::function<void(std::string_view session_id)> remove_session;
  std::function<void()> emit_sessions_update;
};

// The command: fails with "session {} not found", or with the reason the session's terminal
// place could not be ended (the card then stays).
std::expected<void, std::string> dismiss_session(std::string_view session_id, const RouteServices& services,
                                                 const DismissServices& dismiss);

}  // namespace mewlark::terminal
