/*
 * Declares a concrete Clock that holds no data members; a ScopedClock can put another in its
 * place.
 */
#pragma once
// The process's real clocks.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "mewlark/base/clock.h"

namespace mewlark {

class SystemClock final : public Clock {
 public:
  int64_t now_unix_ms() const override;
  int64_t now_unix_us() const override;
  // Compare only with other monotonic readings, not with Unix times.
  int64_t monotonic_ms() const override;
};

}  // namespace mewlark
