#pragma once
// Wall and monotonic time behind a replaceable backend so tests can step time.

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

template <>
struct DefaultBackend<Clock> {
  static Clock& instance();
};

inline Clock& clock() { return Backend<Clock>::get(); }
using ScopedClock = ScopedBackend<Clock>;

// Unix milliseconds from the process clock; times are signed 64-bit milliseconds everywhere.
inline int64_t now_unix_ms() { return clock().now_unix_ms(); }

// Holds the calling thread for `ms` milliseconds of real time (not at all for 0 or less); for
// workers that wait on something outside the process, never for the UI thread.
void pause_ms(int64_t ms);

}  // namespace mewlark
