/*
 * Brings a session's terminal to the front by the narrowest route its recorded identity allows.
 * focus_session_terminal_window copies the stored identity into a FocusTarget, then tries tmux,
 * kitty and the route for the host kind, skipping those whose callback is not set. Routes that
 * report only a pid pass through from_tab_route, which checks whether the active window belongs to
 * the session; the others return their own FocusResult. focus_terminal and focus_session_terminal
 * reduce that result to a pid.
 */
#include "mewlark/terminal/focus.h"

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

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

enum class Route { Window, Ide };

// A route that reached the session's own tab or pane (IDE bridge or tab, WezTerm pane, Windows
// Terminal tab) and reports only a pid: the window is the active window when it belongs to the
// session's host or chain.
FocusResult from_tab_route(const FocusTarget& t, const FocusOutcome& outcome) {
  // Reaching the tab counts as success even when its window is not active: pid is set,
  // shows_session stays false and not_shown gives the reason.
  if (!outcome) return std::unexpected(outcome.error());
  FocusedTerminal out;
  out.pid = *outcome;
  auto& ws = platform::windows();
  const TerminalIdentity identity = t.identity();
  if (auto active = ws.foreground_window()) {
    const auto owner = ws.window_process_id(*active);
    // The route named no window, so the active one is tested together with its owner's pid; a
    // window without a known owner counts as not shown.
    if (owner && still_session_window(identity, SessionWindow{*active, *owner, WindowEvidence::OnlyWindow})) {
      out.window = active;
      out.shows_session = true;
    }
  }
  if (!out.shows_session) out.not_shown = "the session's terminal window is not the active window; nothing was typed";
  return out;
}

FocusResult default_route(const FocusTarget& t, const FocusRoutes& routes) {
  // The text to look for is the tab name, else the console title, else the session's stamp. Blank
  // text counts as missing, so a tab name of two spaces falls through to the title.
  std::string needle;
  if (auto name = non_empty_trimmed(t.tab_name)) {
    needle = *name;
  } else if (auto title = non_empty_trimmed(t.console_title)) {
    needle = *title;
  } else {
    needle = title_stamp_for_session(t.session_id);
  }
  if (t.wt_pid && routes.focus_wt_tab) return from_tab_route(t, routes.focus_wt_tab(t, needle));
  return focus_chain_window(t.identity(), t.session_id, routes.tab_elements);
}

// The session's own window: recorded console window, stamped window, or its terminal's only window.
FocusResult window_level_chain(const FocusTarget& t, Route route, const FocusRoutes& routes) {
  auto focused = focus_session_window(t.identity(), t.session_id);
  if (focused) {
    MK_INFO(kTarget, route == Route::Ide ? "focused VS Code/Cursor terminal window" : "focused terminal window",
            log::text("session_id", t.session_id), log::maybe("host_pid", t.host_pid),
            log::number("hwnd_int", focused->window.value_or(0)));
    return focused;
  }
  // default_route takes its focus_wt_tab branch under this same condition, so its chain search is
  // not reached from here. Otherwise the first error is returned.
  if (t.wt_pid && routes.focus_wt_tab) return default_route(t, routes);
  return focused;
}

// Goes from narrow to wide: IDE bridge, terminal tab, then window. A bridge that returns false or
// a tab switch that fails leads to the next step, not to an error.
FocusResult ide_route(const FocusTarget& t, const FocusRoutes& routes) {
  if (!t.host_pid) return window_level_chain(t, Route::Ide, routes);
  const Pid host = *t.host_pid;
  bool bridge_on = false;
  // An empty chain leaves bridge_on false without reading the setting, while an unset reader
  // counts as enabled. host_kind can be dereferenced because the caller has already matched it
  // against vscode and cursor.
  if (!t.pid_chain.empty()) {
    const char* setting = *t.host_kind == "cursor" ? "integrations.cursor_bridge_enabled"
                                                   : "integrations.vscode_bridge_enabled";
    bridge_on = routes.read_bool_setting ? routes.read_bool_setting(setting, true) : true;
  }
  if (bridge_on && routes.focus_via_ide_bridge &&
      routes.focus_via_ide_bridge(*t.host_kind, host, t.pid_chain, t.session_id))
    return from_tab_route(t, host);
  const auto index = t.effective_tab_index();
  if ((t.tab_automation_id || t.tab_name || index) && routes.switch_ide_terminal_tab) {
    if (auto switched = routes.switch_ide_terminal_tab(host, t.tab_automation_id, t.tab_name, index))
      return from_tab_route(t, *switched);
  }
  if (!bridge_on && !t.pid_chain.empty())
    MK_INFO(kTarget, "VS Code/Cursor bridge disabled by setting; falling back to UIA/window focus",
            log::text("session_id", t.session_id), log::maybe("host_kind", t.host_kind), log::number("host_pid", host));
  return window_level_chain(t, Route::Ide, routes);
}

}  // namespace

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_ws(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Drops a known prefix and keeps the first eight characters: codex:0123456789ab gives
// [mk-01234567]. Ids that agree in those eight characters share a stamp.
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
  // substr(4) drops the four characters [mk- and keeps the closing bracket, so [mk-01234567] gives
  // [tn-01234567]. A change to the prefix length in title_stamp_for_session needs a new offset
  // here.
  std::string legacy = "[tn-" + current.substr(4);
  return {std::move(current), std::move(legacy)};
}

// Leaves out inferred_tab_index, so routes that take an identity see only the recorded index. A
// new identity field must be copied both here and in focus_session_terminal_window to reach them.
TerminalIdentity FocusTarget::identity() const {
  TerminalIdentity id;
  id.pid_chain = pid_chain;
  id.console_title = console_title;
  id.wt_pid = wt_pid;
  id.wt_hwnd = wt_hwnd;
  id.tab_automation_id = tab_automation_id;
  id.tab_name = tab_name;
  id.tab_index = tab_index;
  id.console_hwnd = console_hwnd;
  id.host_kind = host_kind;
  id.host_pid = host_pid;
  id.wezterm_pane = wezterm_pane;
  id.wezterm_socket = wezterm_socket;
  id.tmux_pane = tmux_pane;
  id.tmux_socket = tmux_socket;
  id.kitty_listen_on = kitty_listen_on;
  id.kitty_window_id = kitty_window_id;
  return id;
}

FocusResult focus_session_terminal_window(std::string_view session_id, const FocusRoutes& routes) {
  StoreCopy copy = routes.lookup ? routes.lookup(session_id) : StoreCopy{};
  FocusTarget t;
  t.session_id = std::string(session_id);
  t.sessions_in_store = std::move(copy.sessions_in_store);
  if (copy.identity) {
    TerminalIdentity& id = *copy.identity;
    t.pid_chain = std::move(id.pid_chain);
    t.console_title = std::move(id.console_title);
    t.wt_pid = id.wt_pid;
    t.wt_hwnd = id.wt_hwnd;
    t.tab_automation_id = std::move(id.tab_automation_id);
    t.tab_name = std::move(id.tab_name);
    t.tab_index = id.tab_index;
    t.host_kind = std::move(id.host_kind);
    t.host_pid = id.host_pid;
    t.wezterm_pane = std::move(id.wezterm_pane);
    t.wezterm_socket = std::move(id.wezterm_socket);
    t.console_hwnd = id.console_hwnd;
    t.tmux_pane = std::move(id.tmux_pane);
    t.tmux_socket = std::move(id.tmux_socket);
    t.kitty_listen_on = std::move(id.kitty_listen_on);
    t.kitty_window_id = std::move(id.kitty_window_id);
  }

  // At least one of these three is required before any route is tried. A session that the lookup
  // does not find ends here too, since its target stays empty.
  if (t.pid_chain.empty() && !t.wt_pid && !t.host_pid) {
    MK_WARN(kTarget, "focus_terminal requested for session without focus identity", log::text("session_id", session_id),
            log::display("sessions_in_store", list_text(t.sessions_in_store)));
    return std::unexpected("session " + std::string(session_id) +
                           " has no recorded pid chain — older payload before Sprint 3.5?");
  }
  // The inferred position is kept beside the recorded tab_index and does not overwrite it.
  if (t.wt_pid && routes.infer_wt_tab_ordinal)
    t.inferred_tab_index = routes.infer_wt_tab_ordinal(session_id, *t.wt_pid, t.wt_hwnd);

  MK_INFO(kTarget, "focus_terminal dispatch", log::text("session_id", session_id),
          log::display("pid_chain", pid_list_text(t.pid_chain)), log::maybe("console_title", t.console_title),
          log::maybe("wt_pid", t.wt_pid), log::maybe("wt_hwnd", t.wt_hwnd), log::maybe("tab_automation_id", t.tab_automation_id),
          log::maybe("tab_name", t.tab_name), log::maybe("tab_index", t.tab_index), log::maybe("inferred_tab_index", t.inferred_tab_index),
          log::maybe("host_kind", t.host_kind), log::maybe("host_pid", t.host_pid), log::maybe("wezterm_pane", t.wezterm_pane),
          log::maybe("wezterm_socket", t.wezterm_socket), log::maybe("console_hwnd", t.console_hwnd),
          log::maybe("tmux_pane", t.tmux_pane), log::maybe("kitty_window", t.kitty_window_id),
          log::display("sessions_in_store", list_text(t.sessions_in_store)));

  // A pane inside tmux: the terminal window around it shows whatever pane tmux shows, so tmux
  // itself is asked to show the session's pane.
  if (t.tmux_pane && routes.focus_tmux_pane) return routes.focus_tmux_pane(t.identity());
  // A kitty window: kitty itself shows the session's tab and window, whatever desktop runs it.
  if (t.kitty_window_id && routes.focus_kitty_session)
    if (auto handled = routes.focus_kitty_session(t.identity(), t.session_id)) return std::move(*handled);
  // Reached when neither tmux nor kitty took the session. A missing kind becomes empty text,
  // matches no case below and ends in default_route.
  const std::string kind = t.host_kind.value_or("");
  if (kind == "vscode" || kind == "cursor") return ide_route(t, routes);
  if (kind == "conemu" || kind == "jetbrains" || kind == "conhost-direct")
    return window_level_chain(t, Route::Window, routes);
  // An empty answer falls through to default_route, while an error inside the answer is final.
  if (kind == "wezterm" && routes.focus_wezterm_session)
    if (auto handled = routes.focus_wezterm_session(t)) return from_tab_route(t, *handled);
  return default_route(t, routes);
}

// Drops the window and shows_session, so a pid can come back although the session's window is not
// active. A caller that needs to know this must use focus_session_terminal_window.
FocusOutcome focus_session_terminal(std::string_view session_id, const FocusRoutes& routes) {
  auto focused = focus_session_terminal_window(session_id, routes);
  if (!focused) return std::unexpected(focused.error());
  return focused->pid;
}

FocusOutcome focus_terminal(std::string_view session_id, const FocusRoutes& routes) {
  MK_INFO(kTarget, "focus_terminal command received", log::text("session_id", session_id));
  return focus_session_terminal(session_id, routes);
}

}  // namespace mewlark::terminal
