#pragma once
// Console input for tests: scripted outcomes per process, every write recorded.

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "mewlark/platform/console_input.h"

namespace mewlark::platform {

class FakeConsoleInput final : public ConsoleInput {
 public:
  // Scripted outcome per pid; a pid without one fails to attach with "The handle is invalid."
  std::map<Pid, ConsoleInputAttempt> outcomes;
  std::vector<std::pair<Pid, std::vector<ConsoleKeyRecord>>> writes;  // every write that was tried

  ConsoleInputAttempt write_key_records(Pid pid, std::span<const ConsoleKeyRecord> records) override;
};

}  // namespace mewlark::platform
