/*
 * Records each spec before asking `respond`, so a call that is answered with an error is still
 * listed; a detached start keeps only the error of that answer.
 */
#include "mewlark/platform/child_process_fake.h"

namespace mewlark::platform {

std::expected<ChildResult, ChildError> FakeChildProcess::run(const ChildSpec& spec, const ChildLimits&) {
  calls.push_back(spec);
  if (respond) return respond(spec);
  return ChildResult{};
}

std::expected<void, ChildError> FakeChildProcess::start_detached(const ChildSpec& spec) {
  started.push_back(spec);
  if (respond) {
    if (auto answer = respond(spec); !answer) return std::unexpected(answer.error());
  }
  return {};
}

}  // namespace mewlark::platform
