#pragma once
// Dismissing a session: its id joins the dismissed set (the supervisor ignores its events until
// a new prompt), the route that reaches the session's terminal (routes.h) ends the session's own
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
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

// The session fields the close reads, copied under the store's lock.
struct DismissedSession {
  std::string id;
  std::string agent;
  TerminalIdentity identity;
  int64_t last_event_at = 0;
};

// What the application gives: its session store, dismissed set and session-list event.
struct DismissServices {
  std::function<std::optional<DismissedSession>(std::string_view session_id)> copy_session;
  std::function<void(std::string_view session_id)> insert_dismissed;
  std::function<void(std::string_view session_id)> remove_session;
  std::function<void()> emit_sessions_update;
  // The other sessions of the store whose chains share a process with `chain`; absent: none.
  std::function<std::vector<DismissedSession>(std::string_view session_id, std::span<const Pid> chain)> sharing_sessions;
  // Takes the id out of the dismissed set again when the close failed and the card stays.
  std::function<void(std::string_view session_id)> erase_dismissed;
  // What the routes need from the application.
  FocusRoutes routes;
};

// Pause between selecting a Windows Terminal tab and closing it; tests shorten it.
int64_t& dismiss_settle_ms();

// The close through the session's route; the failure text is what the command returns.
std::expected<void, std::string> close_session_terminal(const DismissedSession& session, const FocusRoutes& routes = {});

// The command: fails with "session {} not found", or with the reason the session's terminal
// place could not be ended (the card then stays).
std::expected<void, std::string> dismiss_session(std::string_view session_id, const DismissServices& services);

}  // namespace mewlark::terminal
