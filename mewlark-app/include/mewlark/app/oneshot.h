#pragma once
// A one-shot channel: one sender delivers at most one value to one receiver. Dropping the
// sender without sending closes the channel, which the receiver sees as "sender dropped".
// Free of any async runtime: the receiver can block with a time limit, poll, or register a
// callback that runs once when the channel settles (the pipe server wakes its coroutine from it).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mewlark {

namespace oneshot_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable settled_cv;
  std::optional<T> value;
  bool settled = false;          // a value arrived or the sender went away
  bool receiver_alive = true;
  std::function<void()> on_settled;

  // Marks the channel settled (with or without a value) and runs the callback outside the lock.
  void settle(std::unique_lock<std::mutex>& lock) {
    settled = true;
    auto callback = std::exchange(on_settled, nullptr);
    lock.unlock();
    settled_cv.notify_all();
    if (callback) callback();
  }
};

}  // namespace oneshot_detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value. False when the receiver is gone or this sender was already used.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->settle(lock);
    return true;
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    if (!state->settled) state->settle(lock);
  }
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->on_settled = nullptr;
  }

  // True once a value arrived or the sender went away.
  bool settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->settled;
  }
  // The value once delivered (taken out; a second call gives nullopt). Nullopt while unsettled
  // or when the sender went away without a value.
  std::optional<T> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  // Blocks until the channel settles or the time runs out; true when it settled.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    return state_->settled_cv.wait_for(lock, limit, [&] { return state_->settled; });
  }
  // Runs `callback` once when the channel settles: at once (on this thread) when it already
  // has, else on the thread that sends or drops the sender. Replaces an earlier callback.
  void on_settled(std::function<void()> callback) {
    std::unique_lock lock(state_->mutex);
    if (state_->settled) {
      lock.unlock();
      callback();
      return;
    }
    state_->on_settled = std::move(callback);
  }

 private:
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace mewlark
