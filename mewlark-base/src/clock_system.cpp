/*
 * Reads the system clocks in whole microseconds, from which the millisecond values are cut.
 */
#include "mewlark/base/clock_system.h"

#include <time.h>

namespace mewlark {

namespace {
int64_t read_us(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t SystemClock::now_unix_ms() const { return read_us(CLOCK_REALTIME) / 1000; }
int64_t SystemClock::now_unix_us() const { return read_us(CLOCK_REALTIME); }
// Counts from an unspecified start and does not jump when the date is set; only differences mean
// anything.
int64_t SystemClock::monotonic_ms() const { return read_us(CLOCK_MONOTONIC) / 1000; }

Clock& DefaultBackend<Clock>::instance() {
  static SystemClock system;
  return system;
}

}  // namespace mewlark
