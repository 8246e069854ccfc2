#include "mewlark/host/reload_backoff.h"

#include <gtest/gtest.h>

namespace mewlark::host {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadBackoff::Clock;

// A page that keeps ending waits longer each time, up to the cap, and is never given up on; one
// that comes back and stays up starts again from the shortest wait, one that comes back only
// briefly does not.
TEST(ReloadBackoff, WaitsGrowToTheCapAndStartOverOnlyAfterAStablePeriod) {
  ReloadBackoff backoff;
  Clock::time_point now{};
  std::vector<long> waits;
  for (int i = 0; i < 12; ++i) {
    waits.push_back(backoff.ended(now).count());
    EXPECT_TRUE(backoff.down());
    now += 5s;
    backoff.up(now);  // loaded again, then ends a moment later: not stable
    EXPECT_FALSE(backoff.down());
    now += ReloadBackoff::kStable - 1ms;
  }
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}));

  now += ReloadBackoff::kStable;
  EXPECT_EQ(backoff.ended(now), 500ms) << "a page up for the stable period starts over";
  // Ending again before it ever loaded keeps counting.
  EXPECT_EQ(backoff.ended(now + 1s), 1000ms);
}

}  // namespace
}  // namespace mewlark::host
