// The change feed on a loop that the test runs by hand: a state waiting for its coalescing turn
// goes out before any event emitted after it, a burst goes out once, a change after a quiet spell
// goes out at once, and a timer the loop could not stop in time sends nothing of the state now
// waiting for the next turn.

#include "mewlark/app/change_feed.h"

#include "mewlark/base/clock_fake.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mewlark {
namespace {

class HandLoop final : public ChangeFeed::Loop {
 public:
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  uint64_t after(unsigned delay_ms, std::function<void()> work) override {
    delays.push_back(delay_ms);
    timers[++next] = std::move(work);
    return next;
  }
  // Like a loop whose timer had already fired when it was cancelled: the work still runs later.
  void cancel(uint64_t timer) override { cancelled.push_back(timer); }
  std::vector<StateChannels::Window> windows() override { return {{"main", true}}; }
  void deliver(const std::vector<std::string>&, std::string_view event, std::string_view payload) override {
    sent.push_back(std::string(event) + " " + std::string(payload));
  }

  void run_posted() {
    for (auto work : std::exchange(posted, {})) work();
  }
  void fire(uint64_t timer) { std::exchange(timers[timer], {})(); }

  std::vector<std::function<void()>> posted;
  std::map<uint64_t, std::function<void()>> timers;
  std::vector<uint64_t> cancelled;
  std::vector<unsigned> delays;
  std::vector<std::string> sent;
  uint64_t next = 0;
};

TEST(ChangeFeed, StatesGoOutOncePerTurnAndBeforeEventsEmittedAfterThem) {
  HandLoop loop;
  ChangeFeed feed(loop);
  int version = 0;
  auto state = [&version] { return "[" + std::to_string(version) + "]"; };

  version = 1;
  (void)feed.emit_state("mewlark:sessions", state);
  version = 2;
  (void)feed.emit_state("mewlark:sessions", state);
  ASSERT_EQ(loop.timers.size(), 1u) << "a burst waits for one turn";
  (void)feed.emit("mewlark:permission-request", R"({"id":"r1"})");
  loop.run_posted();
  EXPECT_EQ(loop.sent, (std::vector<std::string>{"mewlark:sessions [2]", "mewlark:permission-request {\"id\":\"r1\"}"}));
  ASSERT_EQ(loop.cancelled, std::vector<uint64_t>{1});

  // The first turn's timer runs after all; the next state waits for its own turn.
  version = 3;
  (void)feed.emit_state("mewlark:sessions", state);
  loop.fire(1);
  EXPECT_EQ(loop.sent.size(), 2u) << "a stale timer sent the state ahead of its turn";
  loop.fire(2);
  EXPECT_EQ(loop.sent.back(), "mewlark:sessions [3]");
}

TEST(ChangeFeed, AChangeAfterAQuietSpellGoesOutAtOnceAndOneRightAfterASendWaitsItsTurn) {
  FakeClock time;
  ScopedClock use_time(time);
  HandLoop loop;
  ChangeFeed feed(loop);
  auto state = [] { return std::string("[]"); };
  (void)feed.emit_state("mewlark:sessions", state);
  ASSERT_EQ(loop.delays, std::vector<unsigned>{0}) << "the first change waited for a turn nothing had used";
  loop.fire(1);
  time.advance_ms(20);
  (void)feed.emit_state("mewlark:sessions", state);
  ASSERT_EQ(loop.delays.size(), 2u);
  EXPECT_EQ(loop.delays[1], ChangeFeed::kCoalesceMs - 20) << "a change right after a send did not wait its turn";
  loop.fire(2);
  time.advance_ms(ChangeFeed::kCoalesceMs);
  (void)feed.emit_state("mewlark:sessions", state);
  EXPECT_EQ(loop.delays.back(), 0u) << "a change after a quiet spell waited";
}

}  // namespace
}  // namespace mewlark
