#pragma once
// Key events written straight into the console input of another process (attach to its
// console, open its input device, write the records, detach). Linux terminals have no such
// input buffer: the Linux backend refuses every attach, so callers fall back to foreground
// input. The fake scripts the outcome per process and records what was written.

#include <cstdint>
#include <span>
#include <string>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

struct ConsoleKeyRecord {
  uint16_t virtual_key = 0;
  bool key_down = false;
  uint32_t control_key_state = 0;
  bool operator==(const ConsoleKeyRecord&) const = default;
};

struct ConsoleInputAttempt {
  enum class Outcome : uint8_t { AttachFailed, OpenFailed, Written };
  Outcome outcome = Outcome::AttachFailed;
  std::string error;     // the system error text of the failed step (for a short write too)
  uint32_t written = 0;  // Written: the number of records the system reported
};

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // Attaches to the pid's console, writes the records in one call and detaches again.
  virtual ConsoleInputAttempt write_key_records(Pid pid, std::span<const ConsoleKeyRecord> records) = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::ConsoleInput> {
  static platform::ConsoleInput& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline ConsoleInput& console_input() { return Backend<ConsoleInput>::get(); }
using ScopedConsoleInput = ScopedBackend<ConsoleInput>;
}  // namespace mewlark::platform
