/*
 * Blocks the calling thread; a zero or negative duration returns at once.
 */
#include "mewlark/base/clock.h"

#include <chrono>
#include <thread>

namespace mewlark {

void pause_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace mewlark
