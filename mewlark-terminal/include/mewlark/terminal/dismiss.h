#pragma once
// Dismissing a session: its id joins the dismissed set (the supervisor ignores its events until
// a new prompt), its terminal place is closed when that can be done without taking other work
// with it (a Windows Terminal tab, a WezTerm pane, a console window; never the window of a
// multi-workspace host), and its card goes whatever the close did.
//
// Ctrl+Shift+W goes only to the Windows Terminal window confirmed to be the active window.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/window_ops.h"

namespace mewlark::terminal {

// The session fields the close reads, copied under the store's lock.
struct DismissedSession {
  std::string id;
  std::string agent;
  TerminalIdentity identity;
};

// What the application gives: its session store, dismissed set and session-list event.
struct DismissServices {
  std::function<std::optional<DismissedSession>(std::string_view session_id)> copy_session;
  std::function<void(std::string_view session_id)> insert_dismissed;
  std::function<void(std::string_view session_id)> remove_session;
  std::function<void()> emit_sessions_update;
};

// Pause between selecting a Windows Terminal tab and closing it; tests shorten it.
int64_t& dismiss_settle_ms();

// The close rules; the failure text is what the close-failure record shows.
std::expected<void, std::string> close_session_terminal(const DismissedSession& session);

// The command: fails only with "session {} not found".
std::expected<void, std::string> dismiss_session(std::string_view session_id, const DismissServices& services);

}  // namespace mewlark::terminal
