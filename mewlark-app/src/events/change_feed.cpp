/*
 * Passes events and states to the windows of an event loop. Plain events are posted to the loop at
 * once, while state changes wait for a shared timer, so several changes in a short time become one
 * send. StateChannels keeps the states and works out what each window lacks. A mutex guards the
 * record of the one waiting timer.
 */
#include "mewlark/app/change_feed.h"

#include <utility>

#include "mewlark/base/clock.h"

namespace mewlark {

// The timer's callback holds `this`, so it must not stay waiting after the object is gone.
ChangeFeed::~ChangeFeed() { cancel_pending_flush(); }

std::vector<std::string> ChangeFeed::all_windows() {
  std::vector<std::string> labels;
  for (const auto& window : loop_.windows()) labels.push_back(window.label);
  return labels;
}

std::expected<void, std::string> ChangeFeed::emit(std::string_view event, std::string_view payload_json) {
  // The views are copied because the task runs later. Waiting states go first, so a window does
  // not get the event ahead of a state change made before it.
  loop_.post([this, event = std::string(event), payload = std::string(payload_json)] {
    send_pending_states();
    loop_.deliver(all_windows(), event, payload);
  });
  return {};
}

std::expected<void, std::string> ChangeFeed::emit_standing(std::string_view event, std::string_view key,
                                                           std::string_view payload_json) {
  // Stored before it is sent, so a window that starts listening from here on is given it by
  // listening().
  channels_.stand(event, key, std::string(payload_json));
  return emit(event, payload_json);
}

void ChangeFeed::withdraw_standing(std::string_view key) { channels_.withdraw(key); }

std::expected<void, std::string> ChangeFeed::emit_state(std::string_view event, std::function<std::string()> produce) {
  channels_.set_state(event, std::move(produce));
  schedule(coalesce_delay_ms());
  return {};
}

std::expected<void, std::string> ChangeFeed::emit_feed(std::string_view event, std::shared_ptr<StateFeed> feed) {
  channels_.set_feed(event, std::move(feed));
  schedule(coalesce_delay_ms());
  return {};
}

void ChangeFeed::listening(std::string_view window, std::string_view event) {
  // With its record dropped, the window gets the state whole. The send below covers what a waiting
  // timer would have sent, so that timer is cancelled.
  channels_.forget(window, event);
  cancel_pending_flush();
  send_states();
  for (const auto& payload : channels_.standing(event)) loop_.deliver({std::string(window)}, event, payload);
}

void ChangeFeed::schedule(unsigned delay_ms) {
  // Held while the timer is made, so that it cannot fire before it is recorded as the waiting one.
  std::lock_guard lock(mutex_);
  // One timer serves all changes made while it waits, since the states are read when it fires.
  if (pending_) return;
  const uint64_t flush = ++next_flush_;
  pending_ = Pending{flush, loop_.after(delay_ms, [this, flush] { fired(flush); })};
}

void ChangeFeed::fired(uint64_t flush) {
  {
    std::lock_guard lock(mutex_);
    // A loop may still run a timer it could not stop in time; only the waiting one sends.
    if (!pending_ || pending_->flush != flush) return;
    pending_.reset();
  }
  send_states();
}

void ChangeFeed::send_pending_states() {
  if (cancel_pending_flush()) send_states();
}

bool ChangeFeed::cancel_pending_flush() {
  std::optional<Pending> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = std::exchange(pending_, std::nullopt);
  }
  // Called outside the lock. If the timer runs anyway, fired() finds no matching entry and
  // returns.
  if (waiting) loop_.cancel(waiting->timer);
  return waiting.has_value();
}

// Spaces sends kCoalesceMs apart: if that were 100 and the last send 30 ms ago, the wait would be
// 70. With no earlier send, marked by a negative time, it is 0.
unsigned ChangeFeed::coalesce_delay_ms() const {
  const int64_t last = last_sent_ms_.load();
  if (last < 0) return 0;
  const int64_t since_ms = clock().monotonic_ms() - last;
  return since_ms >= kCoalesceMs ? 0 : static_cast<unsigned>(kCoalesceMs - since_ms);
}

void ChangeFeed::send_states() {
  last_sent_ms_ = clock().monotonic_ms();
  for (const auto& delivery : channels_.take(loop_.windows()))
    loop_.deliver(delivery.windows, delivery.event, delivery.payload);
}

}  // namespace mewlark
