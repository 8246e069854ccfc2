#include <algorithm>
#include <string>

#include "mewlark/platform/process_signals_fake.h"

namespace mewlark::platform {

namespace {

std::string call_text(Pid target, bool group, Signal signal) {
  return std::string(signal == Signal::HangUp ? "hup " : "term ") + (group ? "group " : "") + std::to_string(target);
}

class FakeHeld final : public HeldProcesses {
 public:
  FakeHeld(FakeProcessSignals& owner, Pid target, bool group, std::vector<std::shared_ptr<ProcessWatch>> watches)
      : owner_(owner), target_(target), group_(group), watches_(std::move(watches)) {}
  bool signal(Signal signal) override {
    owner_.calls.push_back(call_text(target_, group_, signal));
    if (owner_.on_signal) owner_.on_signal(target_, group_, signal);
    return true;
  }
  bool ended() const override {
    return std::ranges::all_of(watches_, [](const auto& w) { return !w || w->ended(); });
  }

 private:
  FakeProcessSignals& owner_;
  Pid target_;
  bool group_;
  std::vector<std::shared_ptr<ProcessWatch>> watches_;
};

}  // namespace

std::shared_ptr<HeldProcesses> FakeProcessSignals::hold_process(Pid pid, std::optional<Pid> parent) {
  if (pid <= 1) return nullptr;
  const auto& table = process_table();
  auto entry = table.entry(pid);
  if (!entry || (parent && entry->parent_pid != *parent)) return nullptr;
  return std::make_shared<FakeHeld>(*this, pid, false, std::vector<std::shared_ptr<ProcessWatch>>{table.watch(pid)});
}

std::shared_ptr<HeldProcesses> FakeProcessSignals::hold_group(Pid group) {
  if (group <= 1) return nullptr;
  const auto& table = process_table();
  std::vector<std::shared_ptr<ProcessWatch>> watches;
  for (const auto& entry : table.snapshot())
    if (auto groups = table.groups(entry.pid); groups && groups->process_group == group)
      watches.push_back(table.watch(entry.pid));
  if (watches.empty()) return nullptr;
  return std::make_shared<FakeHeld>(*this, group, true, std::move(watches));
}

}  // namespace mewlark::platform
