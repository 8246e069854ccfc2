// Who is in front of the session's terminal, proven from the live process table just before keys.

#include "place/front.h"

#include <algorithm>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr std::string_view kNothingTyped = "; nothing was typed";

bool is_agent(const SessionPlace& place, Pid pid) { return std::ranges::find(place.agents, pid) != place.agents.end(); }

// "process 4242 (vim)": the first member of the front that `skip` does not pass over.
template <class Skip>
std::string first_other(const platform::TerminalFront& front, Skip skip) {
  for (const auto& member : front.members)
    if (!skip(member)) return "process " + std::to_string(member.pid) + (member.name.empty() ? "" : " (" + member.name + ")");
  return "process group " + std::to_string(front.group);
}

std::string refuse(std::string why) { return why + std::string(kNothingTyped); }

std::string process_text(Pid pid) {
  const auto entry = platform::process_table().entry(pid);
  return entry && !entry->name.empty() ? entry->name + " (process " + std::to_string(pid) + ")"
                                       : "process " + std::to_string(pid);
}

// How the agent's terminal relates to the terminal of the session's tab (`terminal_process`'s).
struct Nesting {
  bool no_terminal = false;  // the agent reads no terminal at all
  std::string holder;        // else the program holding the agent's terminal inside the tab's
};

// An agent that reads another terminal than its tab's runs in a terminal inside a terminal (vim's
// or Neovim's `:terminal`, Emacs vterm, `script`, `su --pty`, a multiplexer we cannot ask):
// whatever the outer terminal has in front gets its keys and its hang-up, never the agent alone.
// Nullopt when the agent reads the same terminal or the platform cannot tell.
std::optional<Nesting> nesting(const SessionPlace& place, Pid agent, Pid terminal_process) {
  if (agent == terminal_process) return std::nullopt;
  const auto& table = platform::process_table();
  const auto theirs = table.groups(agent);
  const auto outer = table.groups(terminal_process);
  if (!theirs || !outer || !theirs->terminal_number || !outer->terminal_number) return std::nullopt;
  if (*theirs->terminal_number == 0) return Nesting{true, {}};
  if (*theirs->terminal_number == *outer->terminal_number) return std::nullopt;
  // The program holding the agent's terminal: the first process outward of the agent that reads
  // another terminal than the agent does.
  Nesting out{false, "another program"};
  const auto at = std::ranges::find(place.members, agent);
  for (auto it = at == place.members.end() ? at : std::next(at); it != place.members.end(); ++it) {
    const auto groups = table.groups(*it);
    if (groups && groups->terminal_number && *groups->terminal_number != *theirs->terminal_number) {
      out.holder = process_text(*it);
      break;
    }
  }
  return out;
}

// Keys sent to the session's terminal reach the terminal its shell reads: refused for an agent in
// a terminal inside it.
std::optional<std::string> nested_terminal_refusal(const SessionPlace& place, Pid agent, Pid terminal_process) {
  const auto nested = nesting(place, agent, terminal_process);
  if (!nested) return std::nullopt;
  if (nested->no_terminal) return refuse("the session's agent reads no terminal");
  const std::string& holder = nested->holder;
  return refuse("the session's agent runs in a terminal inside " + holder + ", not in the terminal " +
                host_name_for_user(place) + " shows, so keys sent there would reach " + holder +
                " instead of the agent (a terminal inside a terminal cannot be answered in from outside)");
}

bool still_a_shell(Pid pid) {
  const auto& table = platform::process_table();
  const auto entry = table.entry(pid);
  return entry && platform::is_shell_exe(to_lower(platform::windows_exe_name_of(table, *entry)));
}

// The last look before the key, as short as the platform allows: the front proven a moment ago
// (`group`) still holds `reader_pid`, which is still the process proven. One read of its status
// gives its group, its state and the foreground group of the terminal it reads, at once.
std::optional<std::string> front_moved(const SessionPlace& place, KeyReader reader, Pid reader_pid, Pid group) {
  const auto& table = platform::process_table();
  if (reader == KeyReader::Agent && place.identity.agent && place.identity.agent->pid == reader_pid)
    if (auto why = platform::process_identity_mismatch(table, *place.identity.agent))
      return refuse("the session's agent is no longer the process that ran its hook (" + *why + ")");
  const auto now = table.groups(reader_pid);
  if (!now) return refuse(process_text(reader_pid) + " ended just before the key");
  if (now->stopped) return refuse(process_text(reader_pid) + " was stopped just before the key");
  if (now->process_group != group || now->terminal_foreground_group != group)
    return refuse("another program came in front of the session's terminal just before the key");
  return std::nullopt;
}

}  // namespace

std::optional<Pid> session_terminal_process(const SessionPlace& place) {
  if (place.tab_leader) return place.tab_leader;
  if (!place.members.empty()) return place.members.back();
  return std::nullopt;
}

std::expected<platform::TerminalFront, std::string> session_front(const SessionPlace& place) {
  const auto terminal = session_terminal_process(place);
  if (!terminal) return std::unexpected(std::string("no process of the session runs in its terminal"));
  return platform::terminal_front(platform::process_table(), *terminal);
}

bool agent_or_its_own(const SessionPlace& place, const platform::TerminalFront& front, Pid member) {
  // Up the parents, within the front, to one of the session's agents.
  Pid at = member;
  for (size_t steps = 0; steps <= front.members.size(); ++steps) {
    if (is_agent(place, at)) return true;
    const auto* m = front.member(at);
    if (!m || m->parent_pid == at) return false;
    at = m->parent_pid;
  }
  return false;
}

std::optional<std::string> front_refusal(const SessionPlace& place, KeyReader reader) {
  auto front = session_front(place);
  if (!front) return refuse("cannot tell which program is in front of the session's terminal (" + front.error() + ")");
  const Pid shell = *session_terminal_process(place);
  std::optional<std::string> why;
  // The session's shell, while its pid still runs a shell: one that exec'd another program is
  // that program now.
  const bool shell_runs = still_a_shell(shell);
  const auto is_shell = [&](const platform::FrontMember& m) { return m.pid == shell && shell_runs; };
  const bool shell_alone = front->members.size() == 1 && is_shell(front->members.front());
  // The process whose presence in front was proven, for the last look before the key.
  std::optional<Pid> proven;
  if (reader == KeyReader::Agent) {
    const auto reading = std::ranges::find_if(
        front->members, [&](const platform::FrontMember& m) { return is_agent(place, m.pid) && !m.stopped; });
    const bool agent_reads = reading != front->members.end();
    if (agent_reads) proven = reading->pid;
    const bool agent_stopped = std::ranges::any_of(place.agents, [&](Pid pid) {
      auto groups = platform::process_table().groups(pid);
      return groups && groups->stopped;
    });
    if (!place.agents.empty()) why = nested_terminal_refusal(place, place.agents.front(), shell);
    if (why || agent_reads) {
      // Refused whoever is in front, or proven.
    } else if (place.agents.empty()) {
      why = refuse("the session's agent no longer runs in its terminal" +
                   (place.agent_gone ? " (" + *place.agent_gone + ")" : std::string()));
    } else if (agent_stopped) {
      why = refuse("the session's agent is suspended (stopped, as Ctrl+Z does)" +
                   (shell_alone || std::ranges::any_of(front->members, [&](const auto& m) { return is_agent(place, m.pid); })
                        ? std::string()
                        : ", and " + first_other(*front, is_shell) + " is in front of its terminal"));
    } else if (shell_alone) {
      why = refuse("the session's agent runs in the background of its terminal, whose shell is in front");
    } else {
      why = refuse("another program (" + first_other(*front, [](const auto&) { return false; }) +
                   ") is in front of the session's terminal, not the session's agent");
    }
  } else if (shell_alone && front->group == shell && !front->members.front().stopped) {
    proven = shell;
  } else {
    if (std::ranges::any_of(front->members,
                            [&](const auto& m) { return !is_shell(m) && agent_or_its_own(place, *front, m.pid); }))
      why = refuse("the session's agent is still in front of its terminal, not its shell alone");
    else
      why = refuse("another program (" + first_other(*front, is_shell) +
                   ") is in front of the session's terminal, not its shell alone");
  }
  if (!why && proven) why = front_moved(place, reader, *proven, front->group);
  if (why)
    MK_WARN(kTarget, "keys not typed: the session's terminal has another program in front",
            log::text("session_id", place.session_id), log::text("terminal", front->terminal),
            log::number("foreground_group", front->group), log::display("error", *why));
  return why;
}

std::expected<void, std::string> type_keys(const SessionPlace& place, KeyReader reader,
                                           const std::function<std::expected<void, std::string>()>& send) {
  if (auto refused = front_refusal(place, reader)) return std::unexpected(std::move(*refused));
  return send();
}

namespace {

// True when `pid` is `agent` or runs below it now.
bool descends_from(const platform::ProcessTable& table, Pid pid, Pid agent) {
  for (size_t steps = 0; steps < 64 && pid > 1; ++steps) {
    if (pid == agent) return true;
    const auto parent = table.parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

// The first process that reads the agent's terminal and is neither the tab's own process (its
// shell), the agent nor below the agent.
std::optional<Pid> other_on_terminal(const platform::ProcessTable& table, uint64_t terminal, Pid tab, Pid agent) {
  std::vector<Pid> all;
  if (auto pids = table.pids()) {
    all = std::move(*pids);
  } else {
    for (const auto& entry : table.snapshot()) all.push_back(entry.pid);
  }
  for (Pid pid : all) {
    if (pid == tab || pid == agent) continue;
    const auto groups = table.groups(pid);
    if (!groups || groups->terminal_number != terminal) continue;
    if (!descends_from(table, pid, agent)) return pid;
  }
  return std::nullopt;
}

}  // namespace

std::expected<EndReach, std::string> end_reach(const SessionPlace& place) {
  constexpr std::string_view kNothingEnded = "; nothing was ended";
  if (place.agents.empty())
    return std::unexpected("the session's agent does not run in its terminal" + std::string(kNothingEnded));
  const Pid agent = place.agents.front();
  const auto& table = platform::process_table();
  if (const auto& recorded = place.identity.agent; recorded && recorded->pid == agent)
    if (auto why = platform::process_identity_mismatch(table, *recorded))
      return std::unexpected("the session's agent is no longer the process that ran its hook (" + *why + ")" +
                             std::string(kNothingEnded));
  const auto terminal = session_terminal_process(place);
  if (!terminal) return std::unexpected("no process of the session runs in its terminal" + std::string(kNothingEnded));
  if (const auto nested = nesting(place, agent, *terminal)) {
    if (nested->no_terminal) return std::unexpected("the session's agent reads no terminal" + std::string(kNothingEnded));
    return std::unexpected("the session's agent runs in a terminal inside " + nested->holder + ", not in the terminal " +
                           host_name_for_user(place) + " shows; ending it from outside would end " + nested->holder +
                           " too" + std::string(kNothingEnded));
  }
  const auto theirs = table.groups(agent);
  if (!theirs || !theirs->terminal_number) return EndReach::Tab;  // the platform cannot tell: as the route decides
  const Pid group = theirs->process_group;
  const auto host_group = place.host ? table.groups(*place.host) : std::nullopt;
  if (group <= 1 || (place.host && group == *place.host) || (host_group && host_group->process_group == group))
    return std::unexpected("the session's agent shares its process group with its terminal" + std::string(kNothingEnded));
  // In the background, or stopped: whatever the terminal shows in front is the user's.
  if (theirs->stopped || theirs->terminal_foreground_group != group) {
    MK_INFO(kTarget, "the session's agent is not in front of its terminal; ending the agent alone",
            log::text("session_id", place.session_id), log::number("agent", agent), log::number("agent_group", group),
            log::maybe("foreground_group", theirs->terminal_foreground_group), log::boolean("stopped", theirs->stopped));
    return EndReach::AgentAlone;
  }
  // Anything else that reads the tab's terminal (a suspended editor, a job in the background, a
  // job its start-up file left in the agent's own group, the script that started the agent) would
  // go with the tab.
  if (const auto other = other_on_terminal(table, *theirs->terminal_number, *terminal, agent)) {
    MK_INFO(kTarget, "the session's terminal runs more than its agent; ending the agent alone",
            log::text("session_id", place.session_id), log::number("agent", agent),
            log::display("other", process_text(*other)));
    return EndReach::AgentAlone;
  }
  return EndReach::Tab;
}

}  // namespace mewlark::terminal
