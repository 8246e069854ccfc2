// The hang-up signal and wait, the watch that tells a request's handler its helper has gone, the
// decision of one request line, and the count of requests in flight.
#include "decision.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "mewlark/base/log.h"

namespace mewlark::ipc {

using detail::exception_text;
using detail::kTarget;
using detail::Socket;
using detail::use_nothrow;

// ---- DisconnectSignal ---------------------------------------------------------------------------

struct DisconnectSignal::State {
  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  std::atomic<bool> flag{false};
  std::mutex mutex;
  // Made for the first waiter (most requests never wait). Closing it wakes every pending
  // receive, and every later receive completes at once, so no wake-up can be missed.
  // (asio 1.22 cannot instantiate a channel of void(error_code) alone, hence the unused bool.)
  std::unique_ptr<asio::experimental::concurrent_channel<void(std::error_code, bool)>> notifier;
};

DisconnectSignal::DisconnectSignal(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

bool DisconnectSignal::is_set() const { return state_->flag.load(std::memory_order_acquire); }

void DisconnectSignal::set() {
  state_->flag.store(true, std::memory_order_release);
  std::lock_guard lock(state_->mutex);
  if (state_->notifier) state_->notifier->close();
}

asio::awaitable<void> wait_for_disconnect(DisconnectSignal signal) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = signal.state_;
  decltype(state->notifier.get()) notifier;
  {
    // Armed under the lock that set() takes after raising the flag: either the flag is seen
    // here, or the channel exists when set() closes it.
    std::lock_guard lock(state->mutex);
    if (state->flag.load(std::memory_order_acquire)) co_return;
    if (!state->notifier) {
      state->notifier = std::make_unique<asio::experimental::concurrent_channel<void(std::error_code, bool)>>(
          state->executor);
    }
    notifier = state->notifier.get();
  }
  (void)co_await notifier->async_receive(use_nothrow);
}

// ---- requests in flight -------------------------------------------------------------------------

namespace {

// Request lines of every connection that are being decided or answered right now.
struct RequestsInFlight {
  std::mutex mutex;
  std::condition_variable idle;
  size_t count = 0;
};

RequestsInFlight& requests_in_flight() {
  static auto* requests = new RequestsInFlight;  // outlives static destructors (used at exit)
  return *requests;
}

}  // namespace

detail::RequestInFlight::RequestInFlight() {
  auto& r = requests_in_flight();
  std::lock_guard lock(r.mutex);
  ++r.count;
}

detail::RequestInFlight::~RequestInFlight() {
  auto& r = requests_in_flight();
  std::lock_guard lock(r.mutex);
  if (--r.count == 0) r.idle.notify_all();
}

bool wait_for_requests_settled(std::chrono::milliseconds limit) {
  auto& r = requests_in_flight();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&r] { return r.count == 0; });
}

// ---- one decision -------------------------------------------------------------------------------

namespace {

// True once the watch has been told to stop. A cancellation that arrives while no operation is
// pending only marks the state, so the watch looks before starting each wait.
// (g++ 12 miscompiles a co_await written directly in an if or while condition: it corrupts the
// coroutine's parameters. Results of co_await are taken in an init-statement instead.)
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What one request line is waiting for. Shared by the connection, the handler task and the
// hang-up watch, and only touched on the connection's strand.
struct Decision {
  std::optional<Json> reply;
  bool replied = false;
  bool hung_up = false;
  bool watch_ended = false;
  std::optional<asio::steady_timer> wake;  // made only when the connection has to wait
  asio::cancellation_signal stop_watch;

  void changed() {
    if (wake) wake->cancel();
  }
  void finish(std::optional<Json> value) {
    reply = std::move(value);
    replied = true;
    changed();
  }
};

// What the socket shows right now, looked at without consuming anything: the helper's end is
// closed (or shut for writing, or the socket failed), or data is waiting, or neither. A closed
// end is reported even while unread data sits before it, so a helper that wrote a second line
// and left is still seen as gone.
enum class PeerState { Quiet, DataWaiting, Gone };

PeerState peer_state(Socket& socket) {
  pollfd probe{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return PeerState::Gone;
  if (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return PeerState::Gone;
  return (probe.revents & POLLIN) ? PeerState::DataWaiting : PeerState::Quiet;
}

// True when the helper has hung up. Sleeps until the socket changes while it is quiet; while the
// helper has more data waiting (which wakes a readiness wait at once), looks again every
// interval. False when told to stop.
asio::awaitable<bool> watch_hangup(Socket& socket, DisconnectSignal signal, std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto stop = co_await cancelled(); stop) co_return false;
    const PeerState state = peer_state(socket);
    if (state == PeerState::Gone) co_return true;
    if (state == PeerState::Quiet) {
      auto [ec] = co_await socket.async_wait(Socket::wait_read, use_nothrow);
      if (ec == asio::error::operation_aborted) co_return false;
      if (ec) co_return true;
      continue;
    }
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return false;
    if (signal.is_set()) co_return true;
  }
}

asio::awaitable<void> run_handler(HookHandler handler, Json request, DisconnectSignal signal,
                                  std::shared_ptr<Decision> decision) {
  auto reply = co_await handler(std::move(request), std::move(signal));
  decision->finish(std::move(reply));
}

// Sleeps until the decision changes.
asio::awaitable<void> wait_for_change(Decision& decision) {
  (void)co_await decision.wake->async_wait(use_nothrow);
}

}  // namespace

// Runs the handler for one request while watching for a hang-up; the handler always runs to its
// end, and is told through the signal when the helper goes away first.
asio::awaitable<std::optional<Json>> detail::decide(Socket& socket, const HookHandler& handler, Json request,
                                                    const ServerOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  DisconnectSignal signal(executor);
  auto decision = std::make_shared<Decision>();
  asio::co_spawn(executor, run_handler(handler, std::move(request), signal, decision),
                 [decision](std::exception_ptr e) {
                   if (!e) return;
                   MK_WARN(kTarget, "hook handler failed", log::display("error", exception_text(e)));
                   decision->finish(std::nullopt);
                 });

  // The handler starts inline (co_spawn dispatches within our strand), so a request it answers
  // without waiting, as most are, is already decided here and needs no watch.
  if (decision->replied) co_return std::move(decision->reply);

  decision->wake.emplace(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(executor, watch_hangup(socket, signal, options.watch_interval),
                 asio::bind_cancellation_slot(decision->stop_watch.slot(),
                                              [decision](std::exception_ptr, bool hung_up) {
                                                decision->hung_up = hung_up;
                                                decision->watch_ended = true;
                                                decision->changed();
                                              }));
  while (!decision->replied && !decision->hung_up) co_await wait_for_change(*decision);
  if (!decision->replied) {
    MK_DEBUG(kTarget, "helper disconnected mid-decision; cancelling handler");
    signal.set();
    while (!decision->replied) co_await wait_for_change(*decision);
  }
  // The watch borrows the socket: it must be over before the next read.
  if (!decision->watch_ended) decision->stop_watch.emit(asio::cancellation_type::terminal);
  while (!decision->watch_ended) co_await wait_for_change(*decision);
  co_return std::move(decision->reply);
}

}  // namespace mewlark::ipc
