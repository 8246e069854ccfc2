// Terminal identity stamping: what each hook message says about where the session's agent runs,
// recorded on the session.

#include "mewlark/terminal/identity.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "mewlark/base/agent_kind.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
using Json = nlohmann::json;

template <class T>
std::string shown(const std::optional<T>& value) {
  if (!value) return "none";
  if constexpr (std::is_same_v<T, std::string>) {
    return log::quote(*value);
  } else if constexpr (std::is_same_v<T, TerminalHostKind>) {
    return log::quote(host_kind_key(*value));
  } else {
    return std::to_string(*value);
  }
}

template <class T>
log::Field opt(std::string_view name, const std::optional<T>& value) {
  return log::display(name, shown(value));
}

bool has_tab_identity(const TerminalIdentity& id) {
  return id.tab_automation_id || id.tab_name || id.tab_index;
}

void put_tab(TerminalIdentity& id, const WtTabIdentity& tab) {
  id.tab_automation_id = tab.automation_id;
  id.tab_name = tab.name;
  id.tab_index = tab.ordinal;
}

// A message with a pid chain was sent from inside the session's terminal by its latest run.
bool from_latest_run(const TerminalContext& context) { return !context.pid_chain.empty(); }

// The X display the message's window ids belong to is ours, or the message does not say.
bool display_is_ours(const TerminalContext& context) {
  auto ours = env_nonempty("DISPLAY");
  return !context.display || !ours || same_x_display(*context.display, *ours);
}

}  // namespace

bool is_wt_compatible_host(std::optional<TerminalHostKind> host_kind) {
  return !host_kind || *host_kind == TerminalHostKind::Unknown || *host_kind == TerminalHostKind::Console ||
         *host_kind == TerminalHostKind::WindowsTerminal;
}

std::optional<std::string_view> terminal_host_display_name(TerminalHostKind host_kind) {
  switch (host_kind) {
    case TerminalHostKind::WindowsTerminal: return "Windows Terminal";
    case TerminalHostKind::VsCode: return "VS Code Terminal";
    case TerminalHostKind::Cursor: return "Cursor Terminal";
    case TerminalHostKind::WezTerm: return "WezTerm";
    case TerminalHostKind::JetBrains: return "JetBrains Terminal";
    case TerminalHostKind::ConEmu: return "ConEmu";
    case TerminalHostKind::Console: return "Console";
    case TerminalHostKind::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> host_display_name(TerminalHostKind host_kind, std::optional<Pid> host_pid) {
  if (host_pid) {
    const auto& table = platform::process_table();
    if (auto entry = table.entry(*host_pid)) {
      if (auto name = platform::program_display_name_of(table, *entry)) return name;
      // A shell that no terminal emulator runs directly: in a multiplexer's pane, the multiplexer
      // is the terminal the user works in (its server is the shell's parent; the emulator that
      // shows it runs its client elsewhere).
      if (auto parent = table.entry(entry->parent_pid)) {
        const std::string program = ascii_lower(parent->name);
        if (program == "tmux" || program.starts_with("tmux:")) return std::string("tmux");
        if (program == "screen") return std::string("GNU Screen");
      }
    }
  }
  if (auto name = terminal_host_display_name(host_kind)) return std::string(*name);
  return std::nullopt;
}

std::string title_stamp_for_session(std::string_view session_id) {
  std::string_view rest = session_id;
  for (std::string_view prefix : {agent_info(AgentKind::Codex).id_prefix, agent_info(AgentKind::Aider).live_prefix}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  return "[mk-" + std::string(first_chars(rest, 8)) + "]";
}

std::pair<std::string, std::string> session_title_stamps(std::string_view session_id) {
  std::string current = title_stamp_for_session(session_id);
  std::string legacy = "[tn-" + current.substr(4);
  return {std::move(current), std::move(legacy)};
}

std::optional<std::string> terminal_kept_from(const std::optional<platform::ProcessIdentity>& recorded_agent,
                                              const TerminalContext& line) {
  if (line.pid_chain.empty() || !recorded_agent) return std::nullopt;
  const platform::ProcessIdentity& agent = *recorded_agent;
  const bool holds_agent = std::ranges::find(line.pid_chain, agent.pid) != line.pid_chain.end();
  if (holds_agent && !line.unproven) return std::nullopt;
  const auto& table = platform::process_table();
  if (platform::process_identity_mismatch(table, agent) || platform::is_terminal_session_shell(table, agent.pid))
    return std::nullopt;
  std::string agent_text = "process " + std::to_string(agent.pid);
  if (auto entry = table.entry(agent.pid); entry && !entry->name.empty()) agent_text += ", " + entry->name;
  return "the session's agent (" + agent_text + ") still runs, and the line comes from " +
         (holds_agent ? "a chain not proven its sender's (" + *line.unproven + ")"
                      : "another chain (process " + std::to_string(line.pid_chain.front()) + " sent it)");
}

void stamp_host_kind(TerminalIdentity& id, std::string_view session_id, TerminalHostKind kind,
                     std::optional<Pid> host_pid) {
  const auto old_kind = id.host_kind;
  const auto old_pid = id.host_pid;
  const auto old_wt_pid = id.wt_pid;
  const bool significant = old_kind != kind || old_pid != host_pid || old_wt_pid.has_value();
  id.host_kind = kind;
  id.host_pid = host_pid;
  id.wt_pid.reset();
  id.wt_hwnd.reset();
  if (!significant) return;
  id.tab_automation_id.reset();
  id.tab_name.reset();
  id.tab_index.reset();
  MK_INFO(kTarget, "stamped non-WT terminal host", log::text("session_id", session_id), opt("old_host_kind", old_kind),
          log::text("new_host_kind", host_kind_key(kind)), opt("old_host_pid", old_pid), opt("new_host_pid", host_pid),
          opt("old_wt_pid", old_wt_pid), opt("wezterm_pane", id.wezterm_pane),
          opt("wezterm_socket", id.wezterm_socket));
}

namespace {

// The multiplexer and terminal handles the message names: WezTerm's pane and socket (the latest
// run's, else only what the session lacks), and the latest run's tmux pane and kitty window.
void stamp_terminal_handles(TerminalIdentity& id, const TerminalContext& context, bool latest_run) {
  // The agent goes with the chain it was found in.
  if (context.agent && !context.pid_chain.empty()) {
    id.agent = context.agent;
  } else if (latest_run) {
    id.agent.reset();
  }
  // The proof goes with the chain as well.
  if (!context.pid_chain.empty()) id.unproven = context.unproven;
  if (latest_run) {
    id.wezterm_pane = context.wezterm_pane;
    id.wezterm_socket = context.wezterm_socket;
  } else {
    if (!id.wezterm_pane && context.wezterm_pane) id.wezterm_pane = context.wezterm_pane;
    if (!id.wezterm_socket && context.wezterm_socket) id.wezterm_socket = context.wezterm_socket;
  }
  if (latest_run) {
    std::optional<std::string> tmux_socket = context.tmux ? tmux_socket_of(*context.tmux) : std::nullopt;
    if (context.tmux_pane && is_tmux_pane_id(*context.tmux_pane) && tmux_socket) {
      id.tmux_pane = context.tmux_pane;
      id.tmux_socket = std::move(tmux_socket);
    } else {
      id.tmux_pane.reset();
      id.tmux_socket.reset();
    }
    // kitty's window when the latest run is in one, none otherwise.
    if (context.kitty_listen_on && context.kitty_window_id) {
      id.kitty_listen_on = context.kitty_listen_on;
      id.kitty_window_id = context.kitty_window_id;
    } else {
      id.kitty_listen_on.reset();
      id.kitty_window_id.reset();
    }
  }
}

// Host kind from the chain: hosts other than Windows Terminal settle the kind at once; a plain
// console only when nothing better is known; a WezTerm pane makes a session without another host
// a WezTerm one.
void stamp_host_from_chain(TerminalIdentity& id, std::string_view session_id,
                           const std::optional<HostDetection>& detected) {
  bool from_chain = false;
  if (detected) {
    switch (detected->kind) {
      case TerminalHostKind::VsCode:
      case TerminalHostKind::Cursor:
      case TerminalHostKind::WezTerm:
      case TerminalHostKind::JetBrains:
      case TerminalHostKind::ConEmu:
        from_chain = true;
        break;
      case TerminalHostKind::Console:
        from_chain = !id.wt_pid && (!id.host_kind || *id.host_kind == TerminalHostKind::Unknown ||
                                    *id.host_kind == TerminalHostKind::Console);
        break;
      case TerminalHostKind::WindowsTerminal:
      case TerminalHostKind::Unknown:
        break;
    }
    if (from_chain) stamp_host_kind(id, session_id, detected->kind, detected->pid);
  }
  if (!from_chain && id.wezterm_pane &&
      (!id.host_kind || *id.host_kind == TerminalHostKind::WindowsTerminal ||
       *id.host_kind == TerminalHostKind::Console || *id.host_kind == TerminalHostKind::Unknown))
    stamp_host_kind(id, session_id, TerminalHostKind::WezTerm, std::nullopt);
}

// The selected terminal tab of a VS Code or Cursor session: at every prompt, and at the first
// tool use or start of a session without one.
void capture_ide_tab(TerminalIdentity& id, std::string_view session_id, const std::string& event,
                     bool prompt_submitted, const TabCaptures& captures) {
  if ((id.host_kind == TerminalHostKind::VsCode || id.host_kind == TerminalHostKind::Cursor) &&
      (prompt_submitted || (!has_tab_identity(id) && (event == "PreToolUse" || event == "PostToolUse" ||
                                         event == "SessionStart" || event == "sessionStart")))) {
    if (!id.host_pid) {
      MK_WARN(kTarget, "VS Code/Cursor tab identity capture skipped: no host_pid", log::text("session_id", session_id),
              opt("host_kind", id.host_kind), log::text("event_name", event));
    } else if (auto tab = captures.ide_terminal_tab ? captures.ide_terminal_tab(*id.host_pid) : std::nullopt) {
      const TerminalIdentity old = id;
      put_tab(id, *tab);
      MK_INFO(kTarget, "captured/updated VS Code/Cursor terminal tab identity", log::text("session_id", session_id),
              opt("host_kind", id.host_kind), opt("host_pid", id.host_pid),
              opt("old_tab_automation_id", old.tab_automation_id), opt("new_tab_automation_id", id.tab_automation_id),
              opt("old_tab_name", old.tab_name), opt("new_tab_name", id.tab_name),
              opt("old_tab_index", old.tab_index), opt("new_tab_index", id.tab_index), log::text("event_name", event));
    } else {
      MK_DEBUG(kTarget, "VS Code/Cursor tab identity capture returned no selected terminal TabItem",
               log::text("session_id", session_id), opt("host_kind", id.host_kind), opt("host_pid", id.host_pid),
               log::text("event_name", event));
    }
  }
}

// The Windows Terminal gate: IDE, WezTerm, JetBrains and ConEmu sessions, and sessions with a
// WezTerm pane, never take Windows Terminal values. True when the session may take them (it took
// those the message names).
bool stamp_windows_terminal(TerminalIdentity& id, std::string_view session_id, const TerminalContext& context,
                            bool prompt_submitted) {
  const std::string& event = context.event;
  const bool has_wt_key = context.wt_pid_named;
  const bool wt_gate =
      !id.wezterm_pane && (!id.host_kind || *id.host_kind == TerminalHostKind::Unknown ||
                           *id.host_kind == TerminalHostKind::WindowsTerminal ||
                           (has_wt_key && is_wt_compatible_host(id.host_kind)));
  if (!wt_gate) return false;
  if (const auto& wt_pid = context.wt_pid) {
    if (!id.wt_pid || prompt_submitted) {
      const bool first = !id.wt_pid;
      id.wt_pid = *wt_pid;
      id.host_kind = TerminalHostKind::WindowsTerminal;
      id.host_pid = *wt_pid;
      if (first)
        MK_INFO(kTarget, "stamped WT session wt_pid", log::text("session_id", session_id), log::number("wt_pid", *wt_pid));
    }
  }
  if (const auto& hwnd = context.wt_hwnd; hwnd && (!id.wt_hwnd || prompt_submitted)) {
    const auto old = id.wt_hwnd;
    id.wt_hwnd = *hwnd;
    MK_INFO(kTarget, "stamped WT session HWND", log::text("session_id", session_id), opt("old_wt_hwnd", old),
            log::number("new_wt_hwnd", *hwnd), log::text("event_name", event));
  }
  return true;
}

// The console window the message names, when it is on our X display.
void stamp_console_window(TerminalIdentity& id, std::string_view session_id, const TerminalContext& context,
                          bool latest_run) {
  auto console_hwnd = context.console_hwnd;
  if (console_hwnd && !display_is_ours(context)) {
    MK_DEBUG(kTarget, "console window of another X display not recorded", log::text("session_id", session_id),
             log::number("console_hwnd", *console_hwnd));
    console_hwnd.reset();
  }
  if (latest_run) {
    id.console_hwnd = console_hwnd;
  } else if (!id.console_hwnd && console_hwnd) {
    id.console_hwnd = console_hwnd;
  }
}

// The selected tab of the session's Windows Terminal: at every prompt, and at the start of a
// session without one.
void capture_wt_tab(TerminalIdentity& id, std::string_view session_id, const std::string& event,
                    bool prompt_submitted, const TabCaptures& captures) {
  if (id.wt_pid &&
      (prompt_submitted || (!has_tab_identity(id) && (event == "SessionStart" || event == "sessionStart")))) {
    auto tab = captures.wt_selected_tab ? captures.wt_selected_tab(*id.wt_pid, id.wt_hwnd) : std::nullopt;
    if (tab) {
      const TerminalIdentity old = id;
      put_tab(id, *tab);
      MK_INFO(kTarget, "captured/updated WT tab identity", log::text("session_id", session_id),
              opt("wt_pid", id.wt_pid), opt("wt_hwnd", id.wt_hwnd), opt("old_tab_automation_id", old.tab_automation_id),
              opt("new_tab_automation_id", id.tab_automation_id), opt("old_tab_name", old.tab_name),
              opt("new_tab_name", id.tab_name), opt("old_tab_index", old.tab_index), opt("new_tab_index", id.tab_index),
              log::text("event_name", event));
    } else {
      MK_WARN(kTarget, "WT tab identity capture returned no selected TabItem", log::text("session_id", session_id),
              opt("wt_pid", id.wt_pid), opt("wt_hwnd", id.wt_hwnd), log::text("event_name", event));
    }
  }
}

}  // namespace

void stamp_terminal_identity(TerminalIdentity& id, std::string_view session_id, const TerminalContext& context,
                             const TabCaptures& captures, const HostDetection* chain_host, bool run_report) {
  const std::string& event = context.event;
  const bool prompt_submitted = event == "UserPromptSubmit";

  std::optional<HostDetection> detected;
  if (!id.pid_chain.empty()) detected = chain_host ? *chain_host : detect_terminal_host(id.pid_chain);

  const bool latest_run = run_report && from_latest_run(context);
  stamp_terminal_handles(id, context, latest_run);
  stamp_host_from_chain(id, session_id, detected);
  capture_ide_tab(id, session_id, event, prompt_submitted, captures);
  const bool wt_gate = stamp_windows_terminal(id, session_id, context, prompt_submitted);
  stamp_console_window(id, session_id, context, latest_run);
  if (wt_gate) capture_wt_tab(id, session_id, event, prompt_submitted, captures);

  if (!id.host_kind && detected) {
    id.host_kind = detected->kind;
    id.host_pid = detected->pid;
    MK_INFO(kTarget, "detected terminal host", log::text("session_id", session_id), opt("host_kind", id.host_kind),
            opt("host_pid", id.host_pid));
  }
}

}  // namespace mewlark::terminal
