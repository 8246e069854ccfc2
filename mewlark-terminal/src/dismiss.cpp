/*
 * Closes the terminal tab, pane or window of a dismissed session and removes its card.
 * dismiss_session copies the session, marks it dismissed, and checks whether its processes still
 * run or now serve a newer session; if the terminal is still the session's own,
 * close_session_terminal picks one way to close it from the recorded identity. Windows Terminal,
 * tmux, kitty and WezTerm have their own ways, and the rest goes through end_tab_or_window. Errors
 * travel back as text, and a failed close takes the mark away and keeps the card.
 */
#include "mewlark/terminal/dismiss.h"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/ui_automation.h"
#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/kitty.h"
#include "mewlark/terminal/session_target.h"
#include "mewlark/terminal/tmux.h"
#include "mewlark/terminal/uia_tabs.h"
#include "mewlark/terminal/wezterm.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr const char* kAppTarget = "mewlark_app_lib";

std::expected<void, std::string> as_text(const TerminalResult<Pid>& result) {
  if (!result) return std::unexpected(terminal_error_message(result.error()));
  return {};
}

// A tab selector's outcome: true when selected, after logging it as the table of the close says.
template <class Fields>
bool selected(const std::expected<bool, platform::UiaError>& outcome, const char* selected_message,
              const char* unmatched_message, const char* failed_message, Fields fields) {
  if (outcome && *outcome) {
    log::emit(log::Level::Info, kTarget, selected_message, std::span<const log::Field>(fields));
    return true;
  }
  if (outcome) {
    log::emit(log::Level::Warn, kTarget, unmatched_message, std::span<const log::Field>(fields));
  } else {
    fields.insert(fields.begin(), log::display("error", platform::uia_error_message(outcome.error())));
    log::emit(log::Level::Warn, kTarget, failed_message, std::span<const log::Field>(fields));
  }
  return false;
}

// Rule A: select the session's tab in its Windows Terminal window, then close it with
// Ctrl+Shift+W, sent only while that window is the active window.
std::expected<void, std::string> close_wt_tab(const TerminalIdentity& id) {
  const uint32_t wt_pid = *id.wt_pid;
  auto window = resolve_wt_window(wt_pid, id.wt_hwnd);
  if (!window) {
    MK_WARN(kTarget, "no visible WT window owned by this PID", log::number("wt_pid", wt_pid));
    return std::unexpected(terminal_error_message(TerminalError::no_visible_window(wt_pid)));
  }
  if (auto raised = bring_hwnd_to_foreground(*window); !raised)
    return std::unexpected(terminal_error_message(raised.error()));
  bool done = false;
  // The selectors run in a fixed order: console window, then automation id and name, then
  // position. A match sets done, which skips the later ones.
  if (id.console_hwnd) {
    done = selected(select_wt_tab_by_native_hwnd(*window, *id.console_hwnd),
                    "WT tab close: selected by native console HWND", "WT tab close: no native console HWND match",
                    "WT tab close: native console HWND UIA failed",
                    std::vector<log::Field>{log::number("wt_pid", wt_pid), log::maybe("wt_hwnd", id.wt_hwnd),
                                            log::number("console_hwnd", *id.console_hwnd)});
  }
  if (!done) {
    done = selected(select_wt_tab_by_identity(*window, id.tab_automation_id, id.tab_name),
                    "WT tab close: selected by identity", "WT tab close: no identity match",
                    "WT tab close: identity UIA failed",
                    std::vector<log::Field>{log::number("wt_pid", wt_pid), log::maybe("automation_id", id.tab_automation_id),
                                            log::maybe("name", id.tab_name)});
  }
  // Position comes last because it shifts when tabs before it are opened, closed or moved.
  if (!done && id.tab_index) {
    done = selected(select_wt_tab_by_ordinal(*window, *id.tab_index), "WT tab close: selected by ordinal fallback",
                    "WT tab close: no TabItem at ordinal", "WT tab close: ordinal UIA failed",
                    std::vector<log::Field>{log::number("wt_pid", wt_pid), log::number("tab_ordinal", *id.tab_index)});
  }
  // The shortcut closes whichever tab is selected, so without a match nothing is sent; another
  // session's tab could close instead.
  if (!done) {
    MK_WARN(kTarget, "WT tab close refused: no confident tab match", log::number("wt_pid", wt_pid),
            log::maybe("automation_id", id.tab_automation_id), log::maybe("name", id.tab_name),
            log::maybe("ordinal_fallback", id.tab_index));
    return std::unexpected(terminal_error_message(TerminalError::win32("WT tab close refused: no confident tab match")));
  }
  // Gives the tab switch time to take effect, 80 ms unless changed; zero or a negative value skips
  // the pause.
  if (dismiss_settle_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dismiss_settle_ms()));
  // The window may have lost the foreground during the selection or the pause, so it is raised a
  // second time.
  if (auto raised = bring_hwnd_to_foreground(*window); !raised)
    return std::unexpected(terminal_error_message(raised.error()));
  auto& ws = platform::windows();
  // Key input goes to the active window, not to a chosen handle, so this check stands right before
  // the send. Having no foreground window also compares unequal and refuses.
  if (ws.foreground_window() != window)
    return std::unexpected(
        terminal_error_message(TerminalError::win32("WT window is not the active window; close shortcut not sent")));
  platform::KeyChord chord;
  chord.character = U'w';
  chord.ctrl = true;
  chord.shift = true;
  if (!ws.send_key(chord))
    return std::unexpected(terminal_error_message(TerminalError::win32("close shortcut input refused")));
  // Success means that the shortcut was sent; nothing here waits for the tab to go.
  MK_INFO(kTarget, "WT tab close shortcut sent", log::number("wt_pid", wt_pid), log::maybe("wt_hwnd", id.wt_hwnd));
  return {};
}

// A native Wayland window that shows nothing but the session is closed through the compositor;
// else the session's own tab ends, else its X window closes when it shows nothing else.
std::expected<void, std::string> end_tab_or_window(const DismissedSession& session, const SessionProcesses& processes) {
  const auto& id = session.identity;
  // Three results are possible: empty leaves the decision to the steps below, success ends the
  // work, and an error is logged and kept for later.
  auto native = close_native_session_window(id, session.id);
  if (native && *native) return {};
  if (native)
    MK_INFO(kTarget, "the session's native window was not closed", log::text("session_id", session.id),
            log::display("error", native->error()));
  // After a native failure the tab is still tried, and its result replaces the native error.
  // Without a tab leader the native error is returned and close_session_window is not tried.
  if (processes.tab_leader) return end_session_tab(id, processes);
  if (native) return *native;
  auto closed = close_session_window(id, session.id);
  if (closed) return closed;
  const std::string kind = id.host_kind.value_or("");
  if (kind == "vscode" || kind == "cursor" || kind == "conemu" || kind == "jetbrains")
    return std::unexpected(kind + " is an embedded/multi-workspace host; refusing to close the whole app window");
  return closed;
}

// The newer session that runs in this session's agent process now, if any.
std::optional<std::string> superseded_by(const DismissedSession& session, const SessionProcesses& processes,
                                         const DismissServices& services) {
  if (!services.sharing_sessions) return std::nullopt;
  for (const DismissedSession& other : services.sharing_sessions(session.id, session.identity.pid_chain)) {
    // Only a strictly later last event counts: 120 against this session's 100 is newer, while 100
    // against 100 is skipped.
    if (other.id == session.id || other.last_event_at <= session.last_event_at) continue;
    // The two sessions must have an agent process in common: agents 40 and 52 here against 52
    // there match, while 40 against 52 moves on to the next session.
    const auto theirs = session_processes(other.identity).agents;
    for (Pid pid : processes.agents)
      if (std::ranges::find(theirs, pid) != theirs.end()) return other.id;
  }
  return std::nullopt;
}

}  // namespace

// Returns a reference to one value shared by the whole process, so assigning to the result changes
// the pause of later closes.
int64_t& dismiss_settle_ms() {
  static int64_t ms = 80;
  return ms;
}

// The first recorded handle that fits decides, and its failure is final: with both wt_pid and
// tmux_pane set, tmux is not tried. Only a kitty that cannot be reached lets the search go on.
std::expected<void, std::string> close_session_terminal(const DismissedSession& session) {
  const auto& id = session.identity;
  const std::string kind = id.host_kind.value_or("");
  if (id.wt_pid) return close_wt_tab(id);
  if (id.tmux_pane) return kill_tmux_pane(id);
  if (auto kitty = kitty_target_of(id)) {
    auto closed = close_kitty_window(*kitty);
    if (closed) return {};
    if (!closed.error().unreachable) return std::unexpected(closed.error().text);
    MK_WARN(kAppTarget, "kitty's remote control did not answer; ending the session's tab instead",
            log::text("session_id", session.id), log::display("error", closed.error().text));
  }
  const SessionProcesses processes = session_processes(id);
  // Every branch for this kind returns, so a WezTerm session does not reach end_tab_or_window,
  // which could close a window.
  if (kind == "wezterm") {
    if (!experimental_flag_enabled(ExperimentalSwitch::WezTermSupport))
      return std::unexpected("WezTerm support is disabled; skipping close");
    if (id.wezterm_pane) return as_text(close_wezterm_pane(*id.wezterm_pane, id.wezterm_socket));
    if (processes.tab_leader) return end_session_tab(id, processes);
    return std::unexpected("wezterm session has no captured pane id; refusing to close whole window");
  }
  // Refuses early only when there is no tab leader, console window, pid chain or host pid, and the
  // kind is one of these. A vscode session without any of them still goes on to end_tab_or_window.
  if (!processes.tab_leader && !id.console_hwnd && id.pid_chain.empty() && !id.host_pid &&
      (kind.empty() || kind == "conhost-direct" || kind == "unknown" || kind == "windows-terminal"))
    return std::unexpected(kind == "conhost-direct" ? "conhost session has no closeable window handle"
                                                    : "session has no closeable terminal handle");
  return end_tab_or_window(session, processes);
}

std::expected<void, std::string> dismiss_session(std::string_view session_id, const DismissServices& services) {
  auto session = services.copy_session ? services.copy_session(session_id) : std::nullopt;
  if (!session) return std::unexpected("session " + std::string(session_id) + " not found");
  // The mark is set before the close starts, so it already holds while the terminal is going away.
  if (services.insert_dismissed) services.insert_dismissed(session_id);
  const auto& id = session->identity;
  MK_INFO(kAppTarget, "closing terminal for session", log::text("session_id", session_id),
          log::text("agent", session->agent), log::maybe("host_kind", id.host_kind), log::maybe("host_pid", id.host_pid),
          log::maybe("wt_pid", id.wt_pid), log::maybe("wt_hwnd", id.wt_hwnd), log::maybe("tab_automation_id", id.tab_automation_id),
          log::maybe("tab_name", id.tab_name), log::maybe("tab_index", id.tab_index), log::maybe("console_hwnd", id.console_hwnd),
          log::maybe("wezterm_pane", id.wezterm_pane), log::maybe("wezterm_socket", id.wezterm_socket),
          log::maybe("tmux_pane", id.tmux_pane), log::maybe("kitty_window", id.kitty_window_id));
  const SessionProcesses processes = session_processes(id);
  // A session with a wt_pid skips this check and the next one and goes straight to the close, even
  // when none of its processes run.
  if (!id.wt_pid && !processes.runs()) {
    // Nothing of the session runs any more: the terminal it ran in may well be in use.
    MK_INFO(kAppTarget, "session has already ended; card removed, its terminal left open",
            log::text("session_id", session_id));
  } else if (auto newer = id.wt_pid ? std::nullopt : superseded_by(*session, processes, services)) {
    MK_INFO(kAppTarget, "session no longer runs in its terminal; card removed, its terminal left open",
            log::text("session_id", session_id), log::text("running_session_id", *newer));
  } else if (auto closed = close_session_terminal(*session); !closed) {
    MK_WARN(kAppTarget, "session terminal close failed; card kept", log::text("session_id", session_id),
            log::display("error", closed.error()));
    // Takes back the mark set above; returning here also keeps remove_session from running, so the
    // card stays.
    if (services.erase_dismissed) services.erase_dismissed(session_id);
    return std::unexpected(closed.error());
  }
  // Ended, superseded and closed sessions all get here. Removal comes before the update, so a
  // listener that reads the sessions again no longer finds this one.
  if (services.remove_session) services.remove_session(session_id);
  MK_INFO(kAppTarget, "session closed/dismissed by user", log::text("session_id", session_id));
  if (services.emit_sessions_update) services.emit_sessions_update();
  return {};
}

}  // namespace mewlark::terminal
