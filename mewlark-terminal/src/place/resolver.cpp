// The resolver: a session's recorded chain checked against the live process table, member by
// member, up to its nearest terminal host.

#include "mewlark/terminal/place.h"

#include <algorithm>
#include <span>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";

struct MemberName {
  std::string exe;      // as the system gives it, lower-cased
  std::string windows;  // the Windows-shaped name the rules use, lower-cased
};

std::optional<MemberName> member_name(Pid pid) {
  const auto& table = platform::process_table();
  auto entry = table.entry(pid);
  if (!entry) return std::nullopt;
  return MemberName{to_lower(entry->name), to_lower(platform::windows_exe_name_of(table, *entry))};
}

// The host program a chain member runs, if it is one.
std::optional<HostProgram> host_program_of(const MemberName& name) {
  if (name.exe == "tmux" || name.exe.starts_with("tmux:")) return HostProgram::Tmux;
  if (name.exe == "screen" || name.exe == "screen-4") return HostProgram::Screen;
  if (name.exe == "kitty") return HostProgram::Kitty;
  if (name.exe == "konsole") return HostProgram::Konsole;
  if (auto kind = classify_host_exe(name.windows)) {
    switch (*kind) {
      case TerminalHostKind::WezTerm: return HostProgram::WezTerm;
      case TerminalHostKind::WindowsTerminal: return HostProgram::WindowsTerminal;
      case TerminalHostKind::VsCode:
      case TerminalHostKind::Cursor:
      case TerminalHostKind::JetBrains:
      case TerminalHostKind::ConEmu: return HostProgram::Editor;
      default: break;
    }
  }
  if (name.windows == "conhost.exe" || name.windows == "openconsole.exe") return HostProgram::Emulator;
  return std::nullopt;
}

bool is_shell(const MemberName& name) { return platform::is_shell_exe(name.windows); }

// The hook relay itself, which heads the chain it reports.
bool is_relay(const MemberName& name) { return name.exe == "mewlark-hook"; }

// The member still runs as the process the chain recorded: alive, with the chain's next member as
// its parent (the outermost member: alive).
bool runs_under_next(std::span<const Pid> chain, size_t i) {
  if (chain[i] == 0) return false;
  auto entry = platform::process_table().entry(chain[i]);
  if (!entry) return false;
  return i + 1 >= chain.size() || entry->parent_pid == chain[i + 1];
}

// As above, or the parent of the member below it, which still runs as recorded: a terminal whose
// launcher has exited since (GNOME Terminal's server, an xterm started from a shell that closed)
// has a new parent, yet its tabs' shells are still its children.
bool live_member(std::span<const Pid> chain, size_t i) {
  return runs_under_next(chain, i) || (i > 0 && runs_under_next(chain, i - 1));
}

// Pid 1, or a process whose parent is pid 1: the system's or the login's own, never a session's.
bool is_system_level(Pid pid) {
  if (pid <= 1) return true;
  auto entry = platform::process_table().entry(pid);
  return !entry || entry->parent_pid <= 1;
}

std::string list_text(std::span<const StoredSession> sessions) {
  std::string out = "[";
  for (size_t i = 0; i < sessions.size(); ++i) out += (i ? ", " : "") + log::quote(sessions[i].id);
  return out + "]";
}

std::string pid_list_text(std::span<const Pid> pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}

// The session's agent among the chain's members below its host (those before `bound`), while it
// runs.
// The recorded one counts only while it is still that process (same start time, same program);
// a session recorded without one (an older relay) has the first process of its chain that is
// neither the relay nor a shell, and only while that very member still runs as recorded: never
// a program further out, which the agent may have been started from (an editor's terminal,
// `script`), nor whatever its shell runs once it has gone.
std::optional<Pid> session_agent(SessionPlace& place, std::span<const Pid> chain, size_t bound) {
  if (const auto& agent = place.identity.agent) {
    if (auto why = platform::process_identity_mismatch(platform::process_table(), *agent)) {
      MK_INFO(kTarget, "the session's agent is not the process that ran its hook",
              log::text("session_id", place.session_id), log::number("pid", agent->pid), log::display("reason", *why));
      place.agent_gone = std::move(why);
      return std::nullopt;
    }
    // Whoever named it: the shell a terminal started for the tab is the user's, never an agent.
    if (platform::is_terminal_session_shell(platform::process_table(), agent->pid)) {
      MK_INFO(kTarget, "the session's recorded agent is the shell leading its terminal's session; not taken",
              log::text("session_id", place.session_id), log::number("pid", agent->pid));
      return std::nullopt;
    }
    return agent->pid;
  }
  // Only processes that read the session's terminal: the program holding it (one we do not know
  // as a terminal) and whatever is above it never are the agent.
  std::optional<uint64_t> terminal;
  for (size_t i = 0; i < bound; ++i) {
    if (!live_member(chain, i)) {
      if (i == 0) continue;  // the relay, which has ended
      place.agent_gone = "has ended";
      return std::nullopt;
    }
    const auto groups = platform::process_table().groups(chain[i]);
    const uint64_t reads = groups && groups->terminal_number ? *groups->terminal_number : 0;
    if (terminal && reads != *terminal) return std::nullopt;
    if (!terminal && reads != 0) terminal = reads;
    auto name = member_name(chain[i]);
    if (!name) return std::nullopt;
    if (is_relay(*name) || is_shell(*name)) continue;
    return chain[i];
  }
  return std::nullopt;
}

}  // namespace

SessionPlace resolve_session_place(std::string_view session_id, const TerminalIdentity& identity) {
  SessionPlace place;
  place.session_id = std::string(session_id);
  place.identity = identity;
  const std::span<const Pid> chain = identity.pid_chain;

  // The nearest host: the innermost live member that is a terminal, an editor or a multiplexer.
  // Nothing at or above the system level counts as the session's.
  size_t bound = chain.size();  // members below this index may be the session's
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!live_member(chain, i)) continue;
    auto name = member_name(chain[i]);
    if (!name) continue;
    if (auto program = host_program_of(*name)) {
      place.host_program = *program;
      place.host = chain[i];
      place.host_exe = name->exe;
      bound = i;
      if (i > 0 && live_member(chain, i - 1)) place.tab_leader = chain[i - 1];
      break;
    }
    if (is_system_level(chain[i])) {
      bound = i;
      break;
    }
  }
  // A session recorded by its host alone (no chain): the host, while it runs as a terminal.
  if (chain.empty() && identity.host_pid)
    if (auto name = member_name(*identity.host_pid))
      if (auto program = host_program_of(*name)) {
        place.host_program = *program;
        place.host = *identity.host_pid;
        place.host_exe = name->exe;
      }
  for (size_t i = 0; i < bound; ++i) {
    if (!live_member(chain, i)) continue;
    place.members.push_back(chain[i]);
    if (!place.innermost) place.innermost = chain[i];
  }
  if (auto agent = session_agent(place, chain, bound)) {
    if (std::ranges::find(place.members, *agent) != place.members.end()) place.agents.push_back(*agent);
  }
  return place;
}

std::optional<platform::ProcessIdentity> agent_of_chain(std::span<const Pid> chain) {
  TerminalIdentity identity;
  identity.pid_chain.assign(chain.begin(), chain.end());
  const SessionPlace place = resolve_session_place("", identity);
  if (place.agents.empty()) return std::nullopt;
  return platform::process_identity(platform::process_table(), place.agents.front());
}

std::string host_name_for_user(const SessionPlace& place) {
  if (!place.host) return "the terminal";
  switch (place.host_program) {
    case HostProgram::Tmux: return "tmux";
    case HostProgram::Screen: return "GNU screen";
    default: break;
  }
  const auto& table = platform::process_table();
  if (auto entry = table.entry(*place.host))
    if (auto name = platform::program_display_name_of(table, *entry)) return *name;
  if (const auto kind = place.identity.host_kind; kind && *kind != TerminalHostKind::Console)
    if (auto name = terminal_host_display_name(*kind)) return std::string(*name);
  return "the terminal";
}

std::expected<SessionPlace, std::string> place_for_action(std::string_view session_id,
                                                          std::span<const StoredSession> sessions) {
  const auto stored = std::ranges::find(sessions, session_id, &StoredSession::id);
  const TerminalIdentity identity = stored == sessions.end() ? TerminalIdentity{} : stored->identity;
  if (identity.pid_chain.empty() && !identity.wt_pid && !identity.host_pid) {
    MK_WARN(kTarget, "focus_terminal requested for session without focus identity", log::text("session_id", session_id),
            log::display("sessions_in_store", list_text(sessions)));
    return std::unexpected("session " + std::string(session_id) +
                           " has no recorded pid chain — older payload before Sprint 3.5?");
  }
  SessionPlace place = resolve_session_place(session_id, identity);
  MK_INFO(kTarget, "focus_terminal dispatch", log::text("session_id", session_id),
          log::display("pid_chain", pid_list_text(identity.pid_chain)), log::maybe("console_title", identity.console_title),
          log::maybe("wt_pid", identity.wt_pid), log::maybe("wt_hwnd", identity.wt_hwnd),
          log::maybe("tab_automation_id", identity.tab_automation_id), log::maybe("tab_name", identity.tab_name),
          log::maybe("tab_index", identity.tab_index), log::maybe("host_kind", host_kind_key(identity.host_kind)),
          log::maybe("host_pid", identity.host_pid), log::maybe("wezterm_pane", identity.wezterm_pane),
          log::maybe("wezterm_socket", identity.wezterm_socket), log::maybe("console_hwnd", identity.console_hwnd),
          log::maybe("tmux_pane", identity.tmux_pane), log::maybe("kitty_window", identity.kitty_window_id),
          log::maybe("nearest_host", place.host), log::text("nearest_host_program", place.host_exe),
          log::maybe("tab_leader", place.tab_leader), log::display("sessions_in_store", list_text(sessions)));
  return place;
}

}  // namespace mewlark::terminal
