/*
 * Records each run's spec, then returns the callback's answer or, without one, exit code 0.
 */
#include "mewlark/platform/child_process.h"

namespace mewlark::platform {

std::expected<ChildResult, ChildError> FakeChildProcess::run(const ChildSpec& spec, const ChildLimits&) {
  calls.push_back(spec);
  if (respond) return respond(spec);
  return ChildResult{};
}

}  // namespace mewlark::platform
