// The dismiss driver: resolve once, choose, close, log; the card goes once the session's own place
// has ended or has nothing of the session's left to end.

#include "mewlark/terminal/dismiss.h"

#include <algorithm>
#include <vector>

#include "mewlark/base/log.h"
#include "mewlark/terminal/place.h"
#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

namespace {
constexpr const char* kTarget = "mewlark_terminal";
}

// Closes the session through the one route chosen for its place and removes the card unless that
// close returns an error. No other route is tried after a failure.
std::expected<void, std::string> dismiss_session(std::string_view session_id, const RouteServices& services,
                                                 const DismissServices& dismiss) {
  // session and id point into this vector, so it must outlive their last use. An unset callback
  // gives an empty list and so the not-found error.
  const std::vector<StoredSession> sessions = services.sessions ? services.sessions() : std::vector<StoredSession>{};
  const auto session = std::ranges::find(sessions, session_id, &StoredSession::id);
  if (session == sessions.end()) return std::unexpected("session " + std::string(session_id) + " not found");
  // Marked before the close begins; the failure branch below erases the mark again.
  if (dismiss.insert_dismissed) dismiss.insert_dismissed(session_id);
  const TerminalIdentity& id = session->identity;
  MK_INFO(kTarget, "closing terminal for session", log::text("session_id", session_id),
          log::text("agent", session->agent), log::maybe("host_kind", host_kind_key(id.host_kind)),
          log::maybe("host_pid", id.host_pid),
          log::maybe("wt_pid", id.wt_pid), log::maybe("wt_hwnd", id.wt_hwnd), log::maybe("tab_automation_id", id.tab_automation_id),
          log::maybe("tab_name", id.tab_name), log::maybe("tab_index", id.tab_index), log::maybe("console_hwnd", id.console_hwnd),
          log::maybe("wezterm_pane", id.wezterm_pane), log::maybe("wezterm_socket", id.wezterm_socket),
          log::maybe("tmux_pane", id.tmux_pane), log::maybe("kitty_window", id.kitty_window_id));
  auto route = choose_route(resolve_session_place(session_id, id), services);
  auto closed = route->close();
  if (!closed) {
    MK_WARN(kTarget, "session terminal close failed; card kept", log::text("session_id", session_id),
            log::display("error", closed.error()));
    if (dismiss.erase_dismissed) dismiss.erase_dismissed(session_id);
    return std::unexpected(closed.error());
  }
  // A successful close has two forms. With left_alone empty, the route ended something and its pid
  // is logged; with it set, the terminal stays open, and running_session_id, if present, names the
  // session that runs there now.
  if (!closed->left_alone) {
    MK_INFO(kTarget, "ended the session's terminal place", log::text("session_id", session_id),
            log::text("route", route->name()), log::number("pid", closed->pid));
  } else if (const auto& newer = closed->left_alone->running_session_id) {
    MK_INFO(kTarget, "session no longer runs in its terminal; card removed, its terminal left open",
            log::text("session_id", session_id), log::text("running_session_id", *newer));
  } else {
    // Nothing of the session runs any more: the terminal it ran in may well be in use.
    MK_INFO(kTarget, "session has already ended; card removed, its terminal left open",
            log::text("session_id", session_id));
  }
  // Both forms of success get here, and the session is removed before the update goes out, so that
  // the update reflects the removal.
  if (dismiss.remove_session) dismiss.remove_session(session_id);
  MK_INFO(kTarget, "session closed/dismissed by user", log::text("session_id", session_id));
  if (dismiss.emit_sessions_update) dismiss.emit_sessions_update();
  return {};
}

}  // namespace mewlark::terminal
