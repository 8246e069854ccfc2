/*
 * Checks the starting contents of an AppState and the contract of the one-shot channel through
 * which a pending request receives its answer. A channel settles once, by a sent value or by the
 * loss of its sender, and the receiver hands a value out a single time.
 */
#include "mewlark/app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mewlark {
namespace {

using namespace std::chrono_literals;

TEST(AppState, StartsEmptyWithTheLoadedToolsAndOptionalStore) {
  auto state = make_app_state({"Bash", "Edit"}, nullptr);
  EXPECT_EQ(state->storage, nullptr);
  EXPECT_EQ(*state->always_allow_tools->lock(), (std::set<std::string>{"Bash", "Edit"}));
  EXPECT_TRUE(state->sessions->lock()->empty());
  EXPECT_TRUE(state->pending_requests->lock()->empty());
  EXPECT_TRUE(state->dismissed_sessions->lock()->empty());
  auto throughput = state->hook_throughput->lock();
  EXPECT_EQ(throughput->window_start_ms, -1);
  EXPECT_EQ(throughput->total, 0u);
}

TEST(OneShot, DeliversOneValueAcrossThreads) {
  auto [tx, rx] = make_oneshot<bool>();
  std::atomic<int> callbacks = 0;
  rx.on_settled([&] { ++callbacks; });
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(true)); });
  ASSERT_TRUE(rx.wait_for(5s));
  // Joining first makes the callback count final, whichever of the callback and the wait finished
  // earlier.
  sender.join();
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(rx.take(), std::optional<bool>(true));
  EXPECT_EQ(rx.take(), std::nullopt);
}

TEST(OneShot, DroppedSenderSettlesWithoutAValue) {
  auto state = make_app_state({}, nullptr);
  auto [tx, rx] = make_oneshot<QuestionAnswerValue>();
  // The map entry owns the sender, so erasing the entry below destroys it and settles the channel.
  state->pending_requests->lock()->emplace("req-1", PendingRequest{.answer = std::move(tx)});
  EXPECT_FALSE(rx.settled());
  EXPECT_FALSE(rx.wait_for(1ms));
  // Whoever cancels the request takes the entry out; dropping it is the "sender dropped" outcome.
  state->pending_requests->lock()->erase("req-1");
  EXPECT_TRUE(rx.settled());
  EXPECT_EQ(rx.take(), std::nullopt);
  bool late = false;
  rx.on_settled([&] { late = true; });  // registered after settling: runs at once
  EXPECT_TRUE(late);
}

TEST(OneShot, SendingToAGoneReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  // The receiver was moved into the inner block and died at its end, which the sender can see.
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_TRUE(tx2.send(7));
  EXPECT_FALSE(tx2.send(8));  // one shot only
  // The refused second send left the first value in place.
  EXPECT_EQ(rx2.take(), std::optional<int>(7));
}

}  // namespace
}  // namespace mewlark
