/*
 * Hands out holds on a process, a group or a process tree found in the fake process table, and
 * records signals instead of sending them. The processes in a hold are fixed when it is made.
 * Signalling logs one line in calls and then runs on_signal, if set, through which a test can make
 * the targets react; ended asks the table's watches. A hold keeps a plain reference to the
 * FakeProcessSignals that made it, so that object must outlive it.
 */
#include <algorithm>
#include <string>

#include "mewlark/platform/process_signals_fake.h"

namespace mewlark::platform {

namespace {

enum class Held { Process, Group, Tree };

// Terminate on group 42 gives "term group 42", while HangUp on the single process 42 gives "hup
// 42".
std::string call_text(Pid target, Held kind, Signal signal) {
  const char* name = signal == Signal::HangUp ? "hup " : signal == Signal::Terminate ? "term " : "cont ";
  const char* what = kind == Held::Group ? "group " : kind == Held::Tree ? "tree " : "";
  return std::string(name) + what + std::to_string(target);
}

class FakeHeld final : public HeldProcesses {
 public:
  FakeHeld(FakeProcessSignals& owner, Pid target, Held kind, std::vector<std::shared_ptr<ProcessWatch>> watches,
           std::vector<Pid> members = {})
      : owner_(owner), target_(target), kind_(kind), watches_(std::move(watches)), members_(std::move(members)) {}
  bool signal(Signal signal) override {
    owner_.calls.push_back(call_text(target_, kind_, signal));
    if (!owner_.on_signal) return true;
    // A tree is one line in calls but one callback per member, the root first and each parent
    // before its children.
    if (kind_ == Held::Tree) {
      for (Pid member : members_) owner_.on_signal(member, false, signal);
    } else {
      owner_.on_signal(target_, kind_ == Held::Group, signal);
    }
    return true;
  }
  bool ended() const override {
    // A null watch, which the table gives for a pid without a row, counts as ended.
    return std::ranges::all_of(watches_, [](const auto& w) { return !w || w->ended(); });
  }

 private:
  FakeProcessSignals& owner_;
  Pid target_;
  Held kind_;
  std::vector<std::shared_ptr<ProcessWatch>> watches_;
  std::vector<Pid> members_;
};

}  // namespace

std::shared_ptr<HeldProcesses> FakeProcessSignals::hold_process(Pid pid, std::optional<Pid> parent) {
  if (pid <= 1) return nullptr;
  const auto& table = process_table();
  auto entry = table.entry(pid);
  // When a parent is given, the row must still name it, or there is no hold.
  if (!entry || (parent && entry->parent_pid != *parent)) return nullptr;
  return std::make_shared<FakeHeld>(*this, pid, Held::Process, std::vector<std::shared_ptr<ProcessWatch>>{table.watch(pid)});
}

std::shared_ptr<HeldProcesses> FakeProcessSignals::hold_group(Pid group) {
  if (group <= 1) return nullptr;
  const auto& table = process_table();
  std::vector<std::shared_ptr<ProcessWatch>> watches;
  for (const auto& entry : table.snapshot())
    if (auto groups = table.groups(entry.pid); groups && groups->process_group == group)
      watches.push_back(table.watch(entry.pid));
  if (watches.empty()) return nullptr;
  return std::make_shared<FakeHeld>(*this, group, Held::Group, std::move(watches));
}

std::shared_ptr<HeldProcesses> FakeProcessSignals::hold_tree(Pid pid, std::optional<Pid> parent) {
  if (pid <= 1) return nullptr;
  const auto& table = process_table();
  auto entry = table.entry(pid);
  if (!entry || (parent && entry->parent_pid != *parent)) return nullptr;
  std::vector<Pid> members{pid};
  const auto rows = table.snapshot();
  // The list grows while it is walked, which collects all generations: with 20 under 10 and 30
  // under 20, holding 10 gives 10, 20, 30. The search for a pid already present stops a cycle of
  // parents from looping forever, and the index stays valid when push_back reallocates.
  for (size_t i = 0; i < members.size(); ++i)
    for (const auto& row : rows)
      if (row.pid > 1 && row.parent_pid == members[i] && std::ranges::find(members, row.pid) == members.end())
        members.push_back(row.pid);
  std::vector<std::shared_ptr<ProcessWatch>> watches;
  for (Pid member : members) watches.push_back(table.watch(member));
  return std::make_shared<FakeHeld>(*this, pid, Held::Tree, std::move(watches), std::move(members));
}

}  // namespace mewlark::platform
