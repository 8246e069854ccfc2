#include "mewlark/terminal/dismiss.h"

#include <algorithm>

#include "mewlark/base/log.h"
#include "mewlark/terminal/place.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kAppTarget = "mewlark_app_lib";

// The newer session that runs in this session's agent process now, if any.
std::optional<std::string> superseded_by(const DismissedSession& session, const SessionPlace& place,
                                         const DismissServices& services) {
  if (!services.sharing_sessions) return std::nullopt;
  for (const DismissedSession& other : services.sharing_sessions(session.id, session.identity.pid_chain)) {
    if (other.id == session.id || other.last_event_at <= session.last_event_at) continue;
    const auto theirs = resolve_session_place(other.id, other.identity).agents;
    for (Pid pid : place.agents)
      if (std::ranges::find(theirs, pid) != theirs.end()) return other.id;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> close_session_terminal(const DismissedSession& session, const FocusRoutes& routes) {
  const TerminalIdentity& id = session.identity;
  const std::string kind = id.host_kind.value_or("");
  if (id.pid_chain.empty() && !id.wt_pid && !id.host_pid && !id.console_hwnd &&
      (kind.empty() || kind == "conhost-direct" || kind == "unknown" || kind == "windows-terminal"))
    return std::unexpected(kind == "conhost-direct" ? "conhost session has no closeable window handle"
                                                    : "session has no closeable terminal handle");
  auto route = choose_route(resolve_session_place(session.id, id), routes);
  auto closed = route->close();
  if (!closed) return std::unexpected(closed.error());
  MK_INFO(kAppTarget, "ended the session's terminal place", log::text("session_id", session.id),
          log::text("route", route->name()), log::number("pid", closed->pid));
  return {};
}

std::expected<void, std::string> dismiss_session(std::string_view session_id, const DismissServices& services) {
  auto session = services.copy_session ? services.copy_session(session_id) : std::nullopt;
  if (!session) return std::unexpected("session " + std::string(session_id) + " not found");
  if (services.insert_dismissed) services.insert_dismissed(session_id);
  const auto& id = session->identity;
  MK_INFO(kAppTarget, "closing terminal for session", log::text("session_id", session_id),
          log::text("agent", session->agent), log::maybe("host_kind", id.host_kind), log::maybe("host_pid", id.host_pid),
          log::maybe("wt_pid", id.wt_pid), log::maybe("wt_hwnd", id.wt_hwnd), log::maybe("tab_automation_id", id.tab_automation_id),
          log::maybe("tab_name", id.tab_name), log::maybe("tab_index", id.tab_index), log::maybe("console_hwnd", id.console_hwnd),
          log::maybe("wezterm_pane", id.wezterm_pane), log::maybe("wezterm_socket", id.wezterm_socket),
          log::maybe("tmux_pane", id.tmux_pane), log::maybe("kitty_window", id.kitty_window_id));
  const SessionPlace place = resolve_session_place(session_id, id);
  if (!id.wt_pid && !place.runs()) {
    // Nothing of the session runs any more: the terminal it ran in may well be in use.
    MK_INFO(kAppTarget, "session has already ended; card removed, its terminal left open",
            log::text("session_id", session_id));
  } else if (auto newer = id.wt_pid ? std::nullopt : superseded_by(*session, place, services)) {
    MK_INFO(kAppTarget, "session no longer runs in its terminal; card removed, its terminal left open",
            log::text("session_id", session_id), log::text("running_session_id", *newer));
  } else if (auto closed = close_session_terminal(*session, services.routes); !closed) {
    MK_WARN(kAppTarget, "session terminal close failed; card kept", log::text("session_id", session_id),
            log::display("error", closed.error()));
    if (services.erase_dismissed) services.erase_dismissed(session_id);
    return std::unexpected(closed.error());
  }
  if (services.remove_session) services.remove_session(session_id);
  MK_INFO(kAppTarget, "session closed/dismissed by user", log::text("session_id", session_id));
  if (services.emit_sessions_update) services.emit_sessions_update();
  return {};
}

}  // namespace mewlark::terminal
