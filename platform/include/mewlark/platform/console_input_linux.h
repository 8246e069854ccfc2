#pragma once
// Console input on Linux, where no terminal has an input buffer to write to.

#include <span>

#include "mewlark/platform/console_input.h"

namespace mewlark::platform {

class LinuxConsoleInput final : public ConsoleInput {
 public:
  ConsoleInputAttempt write_key_records(Pid pid, std::span<const ConsoleKeyRecord> records) override;
};

}  // namespace mewlark::platform
