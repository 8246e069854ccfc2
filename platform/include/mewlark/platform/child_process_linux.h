/*
 * Declares the Linux backend for both ways to run a child: waited for under limits, or started and
 * left alone.
 */
#pragma once
// Child processes started with posix_spawn.

#include <expected>

#include "mewlark/platform/child_process.h"

namespace mewlark::platform {

class LinuxChildProcess final : public ChildProcess {
 public:
  std::expected<ChildResult, ChildError> run(const ChildSpec& spec, const ChildLimits& limits) override;
  std::expected<void, ChildError> start_detached(const ChildSpec& spec) override;
};

}  // namespace mewlark::platform
