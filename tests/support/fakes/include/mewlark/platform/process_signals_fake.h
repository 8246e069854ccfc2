#pragma once
// Process signals for tests: holds what the installed process table shows, records every signal.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/process_signals.h"

namespace mewlark::platform {

// Holds what the installed process table shows. Records "hup 12", "hup group 12", "term 12",
// "term tree 12", "cont tree 12", ... in `calls`; `on_signal` (when set) plays the signal's effect
// on a fake process table: once for a process or a group, once for each process of a tree (with
// `group` false).
class FakeProcessSignals final : public ProcessSignals {
 public:
  std::vector<std::string> calls;
  std::function<void(Pid target, bool group, Signal signal)> on_signal;
  std::shared_ptr<HeldProcesses> hold_process(Pid pid, std::optional<Pid> parent) override;
  std::shared_ptr<HeldProcesses> hold_group(Pid group) override;
  std::shared_ptr<HeldProcesses> hold_tree(Pid pid, std::optional<Pid> parent) override;
};

}  // namespace mewlark::platform
