#pragma once
// Signals to other processes: how the session's own processes are ended when the user ends a
// session. A process is held from the moment it is checked: the Linux backend opens a pidfd
// first and checks the process through it, so the signal sent later reaches the very process
// that was checked, never another that took its pid meanwhile. A group is held as the processes
// found in it, each checked the same way; no signal goes to a group by its number. The fake
// records the calls.

#include <memory>
#include <optional>
#include <string>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

// HangUp is what a terminal sends when its tab or window goes away; Terminate asks plainly;
// Continue lets a stopped process (Ctrl+Z) run on, so that a request to end it takes effect.
enum class Signal { HangUp, Terminate, Continue };

// One process, the members of one process group, or a process and those below it, held since
// they were checked.
class HeldProcesses {
 public:
  virtual ~HeldProcesses() = default;
  // False when the signal reached none of them.
  virtual bool signal(Signal signal) = 0;
  // Every held process has ended.
  virtual bool ended() const = 0;
};

class ProcessSignals {
 public:
  virtual ~ProcessSignals() = default;
  // Holds the process running as `pid` now when its parent is `parent` (any parent when none is
  // given); null when no such process runs. Pid 0 and 1 are never held.
  virtual std::shared_ptr<HeldProcesses> hold_process(Pid pid, std::optional<Pid> parent) = 0;
  // Holds every process whose group is `group` now; null when the group has none. Group 0 and 1
  // are never held.
  virtual std::shared_ptr<HeldProcesses> hold_group(Pid group) = 0;
  // Holds the process running as `pid` now when its parent is `parent` (any parent when none is
  // given), and every process below it now: each checked, through its own hold, to be the child
  // of one held before it. What it started in another group or session is held too; what it
  // started and left behind (a process adopted by another since) is not its own any more. Null
  // when no such process runs. Pid 0 and 1 are never held.
  virtual std::shared_ptr<HeldProcesses> hold_tree(Pid pid, std::optional<Pid> parent) = 0;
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
