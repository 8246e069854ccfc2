#pragma once
// A clock for tests that moves only when told to.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "mewlark/base/clock.h"

namespace mewlark {

// A clock that only moves when told to; monotonic time moves with wall time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_unix_ms = 1'700'000'000'000) : us_(start_unix_ms * 1000) {}
  int64_t now_unix_ms() const override { return us_.load() / 1000; }
  int64_t now_unix_us() const override { return us_.load(); }
  int64_t monotonic_ms() const override { return us_.load() / 1000; }
  void set_unix_ms(int64_t ms) { us_ = ms * 1000; }
  void advance_ms(int64_t ms) { us_ += ms * 1000; }

 private:
  std::atomic<int64_t> us_;
};

}  // namespace mewlark
