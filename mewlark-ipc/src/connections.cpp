// The flood budget of the live connections, each connection's link and its deadline watchdog.
#include "connections.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "mewlark/ipc/server.h"

namespace mewlark::ipc {

namespace detail {

Connections::~Connections() {
  // The counter is shared with whoever watches memory, so the bytes still held here are taken back
  // out of it.
  if (held_count_) held_count_->fetch_sub(total_);
}

uint64_t Connections::add() {
  std::lock_guard lock(mutex_);
  const uint64_t id = ++last_id_;
  // The entry has no link until attach() runs, and longest_waiting() passes over it until then.
  entries_[id].since = SteadyClock::now();
  return id;
}

void Connections::attach(uint64_t id, const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.link = link;
}

void Connections::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Accounting to zero before the erase keeps the totals right and wakes those waiting for memory.
  account(it->second, 0);
  entries_.erase(it);
}

size_t Connections::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void Connections::set_waiting(uint64_t id, bool deciding) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.deciding = deciding;
    // Waiting time restarts with each line or reply, so time spent deciding does not count towards
    // being chosen for closing.
    if (!deciding) it->second.since = SteadyClock::now();
  }
}

bool Connections::can_make_room() {
  std::lock_guard lock(mutex_);
  return longest_waiting() != nullptr;
}

void Connections::on_release(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Each waker runs once, at the next drop in any connection's held bytes, and must be registered
  // again for another.
  wakers_.push_back(std::move(wake));
}

// Callers hold mutex_, and the wakers run under it too.
void Connections::account(Entry& e, size_t bytes) {
  if (bytes < e.held) {
    for (auto& wake : wakers_) wake();
    wakers_.clear();
  }
  total_ = total_ - e.held + bytes;
  if (e.ended) ending_ = ending_ - e.held + bytes;
  if (held_count_) {
    if (bytes >= e.held) held_count_->fetch_add(bytes - e.held);
    else held_count_->fetch_sub(e.held - bytes);
  }
  e.held = bytes;
}

Connections::Entry* Connections::longest_waiting() {
  Entry* found = nullptr;
  for (auto& [id, e] : entries_)
    if (!e.ended && !e.deciding && !e.link.expired() && (!found || e.since < found->since)) found = &e;
  return found;
}

void Connections::end(Entry& e, bool for_memory) {
  // Marking it now keeps it from being chosen twice; its bytes stay in total_ until the connection
  // shrinks or is removed.
  e.ended = true;
  ending_ += e.held;
  if (auto link = e.link.lock()) {
    std::string why = for_memory ? "closed: the unfinished lines of the pipe's connections reached their memory "
                                   "limit, and this one held the most"
                                 : "closed to make room for a new connection";
    // The socket is touched only on its own executor, and the captured link keeps it alive until
    // then.
    asio::post(link->socket.get_executor(), [link, why = std::move(why)]() mutable {
      link->end_to_make_room(std::move(why));
    });
  }
}

// True means a connection was told to end; size() still counts it until remove().
bool Connections::make_room() {
  std::lock_guard lock(mutex_);
  Entry* victim = longest_waiting();
  if (!victim) return false;
  end(*victim, false);
  return true;
}

// Wait records nothing, so the caller has to ask again. With a budget of 64, total 60, own 2 and a
// request for 10, the sum is 68 and the biggest holder is ended; if 5 were already ending, 63 fits
// and nobody else is.
Connections::Fit Connections::hold(uint64_t id, size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return Fit::TooMuch;
  Entry& self = it->second;
  if (bytes <= self.held || (!self.ended && total_ - self.held + bytes <= budget_)) {
    account(self, bytes);
    return Fit::Yes;
  }
  if (self.ended) return Fit::TooMuch;
  // Connections already told to end will let their memory go: only when that is not enough is
  // another one ended.
  if (total_ - ending_ - self.held + bytes > budget_) {
    Entry* biggest = nullptr;
    // Deciding connections are spared, but this one always competes, and is refused if it holds
    // the most.
    for (auto& [other_id, e] : entries_)
      if (!e.ended && (!e.deciding || &e == &self) && (!biggest || e.held > biggest->held)) biggest = &e;
    if (biggest == &self || !biggest || biggest->held == 0) return Fit::TooMuch;
    end(*biggest, true);
  }
  return Fit::Wait;
}

void Link::start_line(std::chrono::milliseconds timeout) {
  deadline = std::chrono::steady_clock::now() + timeout;
  phase = Phase::Reading;
  connections->set_waiting(id, false);
}

void Link::start_deciding() {
  phase = Phase::Deciding;
  connections->set_waiting(id, true);
}

// Deciding may have pushed the timer beyond this deadline, so the cancel makes the watchdog wake
// and wait for the new one.
void Link::start_reply(std::chrono::milliseconds timeout) {
  deadline = std::chrono::steady_clock::now() + timeout;
  phase = Phase::Writing;
  connections->set_waiting(id, false);
  watchdog.cancel();
}

void Link::end_to_make_room(std::string why) {
  // The first reason to end stands.
  if (closed || ended()) return;
  made_room = std::move(why);
  std::error_code ignored;
  socket.cancel(ignored);
}

asio::awaitable<void> watch_deadline(std::shared_ptr<Link> link, std::chrono::milliseconds timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // The wait's result is ignored: after expiry or cancel alike, the state is checked afresh.
    link->watchdog.expires_at(link->deadline);
    (void)co_await link->watchdog.async_wait(use_nothrow);
    if (link->closed) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (link->phase == Link::Phase::Deciding) {
      // A deciding request never expires; its deadline just moves on.
      link->deadline = std::max(link->deadline, now + timeout);
    } else if (now >= link->deadline) {
      if (link->ended()) co_return;
      link->timed_out = true;
      std::error_code ignored;
      link->socket.cancel(ignored);
      co_return;
    }
  }
}

}  // namespace detail

}  // namespace mewlark::ipc
