/*
 * Returns the outcome scripted for the pid as it stands, and copies the records, which the span
 * only borrows, into `writes` when that outcome is Written.
 */
#include "mewlark/platform/console_input_fake.h"

namespace mewlark::platform {

ConsoleInputAttempt FakeConsoleInput::write_key_records(Pid pid, std::span<const ConsoleKeyRecord> records) {
  auto it = outcomes.find(pid);
  if (it == outcomes.end()) return {ConsoleInputAttempt::Outcome::AttachFailed, "The handle is invalid. (os error 6)", 0};
  if (it->second.outcome == ConsoleInputAttempt::Outcome::Written)
    writes.emplace_back(pid, std::vector<ConsoleKeyRecord>(records.begin(), records.end()));
  return it->second;
}

}  // namespace mewlark::platform
