// The front of a terminal, from the process table: the foreground group its processes report now
// and the processes whose group it is.

#include "mewlark/platform/terminal_front.h"

#include <algorithm>

namespace mewlark::platform {

const FrontMember* TerminalFront::member(Pid pid) const {
  auto it = std::ranges::find(members, pid, &FrontMember::pid);
  return it == members.end() ? nullptr : &*it;
}

std::expected<TerminalFront, std::string> terminal_front(const ProcessTable& table, Pid on_terminal) {
  const auto groups = table.groups(on_terminal);
  if (!groups) return std::unexpected("process " + std::to_string(on_terminal) + " has ended");
  if (!groups->terminal_foreground_group)
    return std::unexpected("process " + std::to_string(on_terminal) + " has no terminal");
  TerminalFront front;
  front.terminal = groups->terminal_device.value_or("the terminal of process " + std::to_string(on_terminal));
  front.group = *groups->terminal_foreground_group;
  std::vector<Pid> pids;
  if (auto listed = table.pids()) {
    pids = std::move(*listed);
  } else {
    for (const auto& entry : table.snapshot()) pids.push_back(entry.pid);
  }
  std::ranges::sort(pids);
  for (Pid pid : pids) {
    const auto theirs = pid == on_terminal ? groups : table.groups(pid);
    if (!theirs || theirs->process_group != front.group) continue;
    // A process that has ended but was not yet reaped reads nothing.
    const auto entry = table.entry(pid);
    if (!entry) continue;
    FrontMember member;
    member.pid = pid;
    member.parent_pid = entry->parent_pid;
    member.name = entry->name;
    member.stopped = theirs->stopped;
    member.own = table.is_own_process(pid);
    front.members.push_back(std::move(member));
  }
  if (front.members.empty())
    return std::unexpected("no process of the foreground group " + std::to_string(front.group) + " of " +
                           front.terminal + " runs");
  return front;
}

}  // namespace mewlark::platform
