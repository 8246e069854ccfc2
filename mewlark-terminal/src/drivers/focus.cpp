#include "mewlark/terminal/focus.h"

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_app_lib";

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + log::quote(items[i]);
  return out + "]";
}

std::string pid_list_text(std::span<const Pid> pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}

}  // namespace

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_ws(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string title_stamp_for_session(std::string_view session_id) {
  std::string_view rest = session_id;
  if (rest.starts_with("codex:")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("aider-live:")) {
    rest.remove_prefix(11);
  }
  return "[mk-" + std::string(first_chars(rest, 8)) + "]";
}

std::pair<std::string, std::string> session_title_stamps(std::string_view session_id) {
  std::string current = title_stamp_for_session(session_id);
  std::string legacy = "[tn-" + current.substr(4);
  return {std::move(current), std::move(legacy)};
}

std::expected<SessionPlace, std::string> session_place_for(std::string_view session_id, const FocusRoutes& routes) {
  StoreCopy copy = routes.lookup ? routes.lookup(session_id) : StoreCopy{};
  const TerminalIdentity identity = copy.identity.value_or(TerminalIdentity{});
  if (identity.pid_chain.empty() && !identity.wt_pid && !identity.host_pid) {
    MK_WARN(kTarget, "focus_terminal requested for session without focus identity", log::text("session_id", session_id),
            log::display("sessions_in_store", list_text(copy.sessions_in_store)));
    return std::unexpected("session " + std::string(session_id) +
                           " has no recorded pid chain — older payload before Sprint 3.5?");
  }
  SessionPlace place = resolve_session_place(session_id, identity);
  MK_INFO(kTarget, "focus_terminal dispatch", log::text("session_id", session_id),
          log::display("pid_chain", pid_list_text(identity.pid_chain)), log::maybe("console_title", identity.console_title),
          log::maybe("wt_pid", identity.wt_pid), log::maybe("wt_hwnd", identity.wt_hwnd),
          log::maybe("tab_automation_id", identity.tab_automation_id), log::maybe("tab_name", identity.tab_name),
          log::maybe("tab_index", identity.tab_index), log::maybe("host_kind", identity.host_kind),
          log::maybe("host_pid", identity.host_pid), log::maybe("wezterm_pane", identity.wezterm_pane),
          log::maybe("wezterm_socket", identity.wezterm_socket), log::maybe("console_hwnd", identity.console_hwnd),
          log::maybe("tmux_pane", identity.tmux_pane), log::maybe("kitty_window", identity.kitty_window_id),
          log::maybe("nearest_host", place.host), log::text("nearest_host_program", place.host_exe),
          log::maybe("tab_leader", place.tab_leader),
          log::display("sessions_in_store", list_text(copy.sessions_in_store)));
  return place;
}

FocusOutcome focus_session_terminal(std::string_view session_id, const FocusRoutes& routes) {
  auto place = session_place_for(session_id, routes);
  if (!place) return std::unexpected(place.error());
  auto route = choose_route(*place, routes);
  auto focused = route->focus();
  if (!focused) {
    MK_WARN(kTarget, "focus_terminal failed", log::text("session_id", session_id), log::text("route", route->name()),
            log::display("error", focused.error()));
    return std::unexpected(focused.error());
  }
  MK_INFO(kTarget, "focused the session's terminal", log::text("session_id", session_id),
          log::text("route", route->name()), log::number("pid", focused->pid));
  return focused->pid;
}

FocusOutcome focus_terminal(std::string_view session_id, const FocusRoutes& routes) {
  MK_INFO(kTarget, "focus_terminal command received", log::text("session_id", session_id));
  return focus_session_terminal(session_id, routes);
}

}  // namespace mewlark::terminal
