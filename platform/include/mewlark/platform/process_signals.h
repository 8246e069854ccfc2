#pragma once
// Signals to other processes: how the session's own processes are ended when the user ends a
// session whose terminal window also shows other work. The Linux backend signals through a pidfd
// where it can, so that a pid reused in the meantime is never hit; the fake records the calls.

#include <functional>
#include <string>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

// HangUp is what a terminal sends when its tab or window goes away; Terminate asks plainly.
enum class Signal { HangUp, Terminate };

class ProcessSignals {
 public:
  virtual ~ProcessSignals() = default;
  // False when the signal could not be sent (no such process, not permitted).
  virtual bool to_process(Pid pid, Signal signal) = 0;
  // Every process of the group.
  virtual bool to_group(Pid group, Signal signal) = 0;
};

class LinuxProcessSignals final : public ProcessSignals {
 public:
  bool to_process(Pid pid, Signal signal) override;
  bool to_group(Pid group, Signal signal) override;
};

// Records "hup 12", "hup group 12", "term 12", ... in `calls`; `on_signal` (when set) plays the
// signal's effect on a fake process table.
class FakeProcessSignals final : public ProcessSignals {
 public:
  std::vector<std::string> calls;
  std::function<void(Pid target, bool group, Signal signal)> on_signal;
  bool to_process(Pid pid, Signal signal) override;
  bool to_group(Pid group, Signal signal) override;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::ProcessSignals> {
  static platform::ProcessSignals& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline ProcessSignals& process_signals() { return Backend<ProcessSignals>::get(); }
using ScopedProcessSignals = ScopedBackend<ProcessSignals>;
}  // namespace mewlark::platform
