// Who is in front of the session's terminal, proven from the live process table just before keys.

#include "place/front.h"

#include <algorithm>

#include "mewlark/base/log.h"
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
  const auto is_shell = [&](const platform::FrontMember& m) { return m.pid == shell; };
  const bool shell_alone = front->members.size() == 1 && is_shell(front->members.front());
  if (reader == KeyReader::Agent) {
    const bool agent_reads = std::ranges::any_of(
        front->members, [&](const platform::FrontMember& m) { return is_agent(place, m.pid) && !m.stopped; });
    const bool agent_stopped = std::ranges::any_of(place.agents, [&](Pid pid) {
      auto groups = platform::process_table().groups(pid);
      return groups && groups->stopped;
    });
    if (agent_reads) {
    } else if (place.agents.empty()) {
      why = refuse("the session's agent no longer runs in its terminal");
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
  } else if (!(shell_alone && front->group == shell && !front->members.front().stopped)) {
    if (std::ranges::any_of(front->members,
                            [&](const auto& m) { return !is_shell(m) && agent_or_its_own(place, *front, m.pid); }))
      why = refuse("the session's agent is still in front of its terminal, not its shell alone");
    else
      why = refuse("another program (" + first_other(*front, is_shell) +
                   ") is in front of the session's terminal, not its shell alone");
  }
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

}  // namespace mewlark::terminal
