#pragma once
// Wall and monotonic time behind a replaceable backend so tests can step time.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "mewlark/base/backend.h"

namespace mewlark {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual int64_t now_unix_ms() const = 0;
  // Unix time in microseconds (log time stamps carry six fractional digits).
  virtual int64_t now_unix_us() const = 0;
  // A monotonic reading in milliseconds, for measuring waits.
  virtual int64_t monotonic_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_unix_ms() const override;
  int64_t now_unix_us() const override;
  int64_t monotonic_ms() const override;
};

// A clock that only moves when told to; monotonic time moves with wall time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_unix_ms = 1'700'000'000'000) : us_(start_unix_ms * 1000) {}
  int64_t now_unix_ms() const override { return us_.load() / 1000; }
  int64_t now_unix_us() const override { return us_.load(); }
  int64_t monotonic_ms() const override { return us_.load() / 1000; }
  void set_unix_ms(int64_t ms) { us_ = ms * 1000; }
  void set_unix_us(int64_t us) { us_ = us; }
  void advance_ms(int64_t ms) { us_ += ms * 1000; }

 private:
  std::atomic<int64_t> us_;
};

template <>
struct DefaultBackend<Clock> {
  static Clock& instance();
};

inline Clock& clock() { return Backend<Clock>::get(); }
using ScopedClock = ScopedBackend<Clock>;

// Unix milliseconds from the process clock; times are signed 64-bit milliseconds everywhere.
inline int64_t now_unix_ms() { return clock().now_unix_ms(); }

}  // namespace mewlark
