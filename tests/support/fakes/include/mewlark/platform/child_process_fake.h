#pragma once
// Child processes for tests: recorded specs and scripted results.

#include <expected>
#include <functional>
#include <vector>

#include "mewlark/platform/child_process.h"

namespace mewlark::platform {

// Records every spec and answers with a scripted function (default: exit code 0, no output).
// A detached start is recorded in `started` and fails only when `respond` answers an error.
class FakeChildProcess final : public ChildProcess {
 public:
  std::function<std::expected<ChildResult, ChildError>(const ChildSpec&)> respond;
  std::vector<ChildSpec> calls;
  std::vector<ChildSpec> started;
  std::expected<ChildResult, ChildError> run(const ChildSpec& spec, const ChildLimits& limits) override;
  std::expected<void, ChildError> start_detached(const ChildSpec& spec) override;
};

}  // namespace mewlark::platform
