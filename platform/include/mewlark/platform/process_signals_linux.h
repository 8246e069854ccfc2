/*
 * Takes holds on a process, a group or a tree; the class has no fields, so a hold's state lives
 * outside it, and null means nothing was held.
 */
#pragma once
// Process signals through pidfds.

#include <memory>
#include <optional>

#include "mewlark/platform/process_signals.h"

namespace mewlark::platform {

class LinuxProcessSignals final : public ProcessSignals {
 public:
  std::shared_ptr<HeldProcesses> hold_process(Pid pid, std::optional<Pid> parent) override;
  std::shared_ptr<HeldProcesses> hold_group(Pid group) override;
  std::shared_ptr<HeldProcesses> hold_tree(Pid pid, std::optional<Pid> parent) override;
};

}  // namespace mewlark::platform
