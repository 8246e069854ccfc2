#include "mewlark/ipc/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/pipe.h"

namespace mewlark::ipc {

namespace {

constexpr const char* kTarget = "mewlark_ipc::server";
constexpr const char* kAppTarget = "mewlark_app_lib";
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// How much of a malformed line goes into the log.
constexpr size_t kLoggedLineChars = 200;

using Socket = asio::local::stream_protocol::socket;

// System errors read like the platform's own ("Broken pipe (os error 32)").
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

void log_connection_closed(const IpcError& error) {
  MK_DEBUG(kTarget, "connection closed", log::display("error", error.text()));
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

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

// ---- one connection -----------------------------------------------------------------------------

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

// Counts one request line from its decision until its reply is written (or dropped).
class RequestInFlight {
 public:
  RequestInFlight() {
    auto& r = requests_in_flight();
    std::lock_guard lock(r.mutex);
    ++r.count;
  }
  ~RequestInFlight() {
    auto& r = requests_in_flight();
    std::lock_guard lock(r.mutex);
    if (--r.count == 0) r.idle.notify_all();
  }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
};

using SteadyClock = std::chrono::steady_clock;

// Bytes held for unfinished lines by every server of the process.
std::atomic<size_t> g_held_line_bytes{0};

struct Link;

// The live connections of one server, so that room can be made when a server is flooded: a new
// client, or a line that needs memory beyond what unfinished lines may hold in all, ends the
// connection that has waited longest for its line (or for its reply to be taken), or the one that
// holds the most. A connection whose request is being decided is never ended this way.
class Connections {
 public:
  explicit Connections(size_t held_budget) : budget_(held_budget) {}
  ~Connections() { g_held_line_bytes.fetch_sub(total_); }

  // A connection just accepted; it counts as waiting from now.
  uint64_t add() {
    std::lock_guard lock(mutex_);
    const uint64_t id = ++last_id_;
    entries_[id].since = SteadyClock::now();
    return id;
  }
  void attach(uint64_t id, const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.link = link;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    account(it->second, 0);
    entries_.erase(it);
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // The connection now waits for a line or for its reply to be taken (`deciding` false, since
  // now), or its request is being decided.
  void set_waiting(uint64_t id, bool deciding) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.deciding = deciding;
      if (!deciding) it->second.since = SteadyClock::now();
    }
  }
  // True when some connection could be ended to make room for a new one.
  bool can_make_room() {
    std::lock_guard lock(mutex_);
    return longest_waiting() != nullptr;
  }
  // Ends the connection that has waited longest; false when every one is being decided.
  bool make_room();

  // Called (once) the next time a connection lets memory go; the waiting line tries again then.
  void on_release(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wakers_.push_back(std::move(wake));
  }

  enum class Fit { Yes, Wait, TooMuch };
  // Accounts `bytes` as held by the connection for its unfinished line. When that would pass the
  // budget, the connection holding the most (of those not being decided) is ended, unless that is
  // this one (TooMuch), and the caller waits for its memory to be let go.
  Fit hold(uint64_t id, size_t bytes);

 private:
  struct Entry {
    std::weak_ptr<Link> link;
    SteadyClock::time_point since;
    bool deciding = false;
    bool ended = false;
    size_t held = 0;
  };
  void account(Entry& e, size_t bytes) {
    if (bytes < e.held) {
      for (auto& wake : wakers_) wake();
      wakers_.clear();
    }
    total_ = total_ - e.held + bytes;
    if (e.ended) ending_ = ending_ - e.held + bytes;
    if (bytes >= e.held) g_held_line_bytes.fetch_add(bytes - e.held);
    else g_held_line_bytes.fetch_sub(e.held - bytes);
    e.held = bytes;
  }
  Entry* longest_waiting() {
    Entry* found = nullptr;
    for (auto& [id, e] : entries_)
      if (!e.ended && !e.deciding && !e.link.expired() && (!found || e.since < found->since)) found = &e;
    return found;
  }
  void end(Entry& e, bool for_memory);

  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t last_id_ = 0;
  size_t budget_;
  std::vector<std::function<void()>> wakers_;
  size_t total_ = 0;   // held by every connection
  size_t ending_ = 0;  // of that, held by connections told to end (soon let go)
};

// One connection's socket, with the time by which what the connection is doing must be done: the
// line being read, counted from when the server began to wait for it (blank and malformed lines
// do not start it again), or the reply being written. A watchdog that wakes only at that time
// (rather than a timer armed and cancelled around every read) ends whatever runs late; the time
// itself is moved without a system call.
struct Link {
  Link(Socket s, std::shared_ptr<Connections> all, uint64_t id)
      : socket(std::move(s)), watchdog(socket.get_executor()), connections(std::move(all)), id(id) {}
  Socket socket;
  asio::steady_timer watchdog;
  std::shared_ptr<Connections> connections;
  uint64_t id;
  std::chrono::steady_clock::time_point deadline;
  enum class Phase {
    Reading,   // a request line
    Deciding,  // the handler decides; a request waiting for the user is never timed out
    Writing,   // the reply
  } phase = Phase::Reading;
  bool timed_out = false;
  // Ended to make room for another connection, or because its unfinished line held the most
  // memory when the budget ran out.
  std::optional<std::string> made_room;
  bool closed = false;

  bool ended() const { return timed_out || made_room.has_value(); }
  // The wait for the next request starts: its line must be complete within `timeout`.
  void start_line(std::chrono::milliseconds timeout) {
    deadline = std::chrono::steady_clock::now() + timeout;
    phase = Phase::Reading;
    connections->set_waiting(id, false);
  }
  void start_deciding() {
    phase = Phase::Deciding;
    connections->set_waiting(id, true);
  }
  // The reply must be written within `timeout`; the watchdog is woken to look at the nearer time.
  void start_reply(std::chrono::milliseconds timeout) {
    deadline = std::chrono::steady_clock::now() + timeout;
    phase = Phase::Writing;
    connections->set_waiting(id, false);
    watchdog.cancel();
  }
  // Runs on the connection's own executor: whatever it waits for ends at once.
  void end_to_make_room(std::string why) {
    if (closed || ended()) return;
    made_room = std::move(why);
    std::error_code ignored;
    socket.cancel(ignored);
  }
};

void Connections::end(Entry& e, bool for_memory) {
  e.ended = true;
  ending_ += e.held;
  if (auto link = e.link.lock()) {
    std::string why = for_memory ? "closed: the unfinished lines of the pipe's connections reached their memory "
                                   "limit, and this one held the most"
                                 : "closed to make room for a new connection";
    asio::post(link->socket.get_executor(), [link, why = std::move(why)]() mutable {
      link->end_to_make_room(std::move(why));
    });
  }
}

bool Connections::make_room() {
  std::lock_guard lock(mutex_);
  Entry* victim = longest_waiting();
  if (!victim) return false;
  end(*victim, false);
  return true;
}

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
    for (auto& [other_id, e] : entries_)
      if (!e.ended && (!e.deciding || &e == &self) && (!biggest || e.held > biggest->held)) biggest = &e;
    if (biggest == &self || !biggest || biggest->held == 0) return Fit::TooMuch;
    end(*biggest, true);
  }
  return Fit::Wait;
}

// The bytes of a connection's unfinished line (and what came after it). Large buffers are mapped
// from the system directly, so that their memory goes back to it as soon as they shrink or go:
// the allocator would keep freed blocks of that size for itself.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { free_block(data_, capacity_); }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // The capacity that appending `more` bytes needs (the present one when they fit).
  size_t capacity_for(size_t more, size_t largest) const {
    const size_t needed = size_ + more;
    if (needed <= capacity_) return capacity_;
    size_t grown = std::max<size_t>(kSmall, std::min(capacity_ * 2, largest));
    return std::max(grown, needed);
  }
  // Appends, at the capacity `capacity_for` gave.
  bool append(const char* bytes, size_t n, size_t capacity) {
    if (capacity != capacity_ && !resize(capacity)) return false;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }
  // Takes the first `n` bytes out; a buffer left mostly empty gives its memory back.
  void consume(size_t n) {
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
    if (capacity_ > kSmall && size_ <= capacity_ / 4) resize(size_ == 0 ? 0 : std::max(kSmall, size_));
  }
  void clear() {
    size_ = 0;
    resize(0);
  }

 private:
  static constexpr size_t kSmall = 8192;
  static constexpr size_t kMapped = 64 * 1024;

  static char* new_block(size_t capacity) {
    if (capacity == 0) return nullptr;
    if (capacity < kMapped) return static_cast<char*>(std::malloc(capacity));
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  static void free_block(char* p, size_t capacity) {
    if (!p) return;
    if (capacity < kMapped) std::free(p);
    else ::munmap(p, capacity);
  }
  bool resize(size_t capacity) {
    char* block = new_block(capacity);
    if (capacity > 0 && !block) return false;
    if (size_ > 0) std::memcpy(block, data_, size_);
    free_block(data_, capacity_);
    data_ = block;
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Ends the read of a line, or the write of a reply, that is not done by the link's deadline.
// While a request is decided the link reads and writes nothing, and the watchdog only looks again
// later.
asio::awaitable<void> watch_deadline(std::shared_ptr<Link> link, std::chrono::milliseconds timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    link->watchdog.expires_at(link->deadline);
    (void)co_await link->watchdog.async_wait(use_nothrow);
    if (link->closed) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (link->phase == Link::Phase::Deciding) {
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

// Reads request lines through an 8 KiB buffer. Bytes after the current line stay buffered, in
// memory the connection holds out of the server's budget for unfinished lines.
class LineReader {
 public:
  LineReader(Link& link, size_t max_line, std::chrono::milliseconds timeout)
      : link_(link), max_line_(max_line), timeout_(timeout) {}
  ~LineReader() { link_.connections->hold(link_.id, 0); }

  // The next line (with its '\n' when it had one), valid until the next call; nullopt at a clean
  // end of stream. A line not complete by the link's deadline is an error.
  asio::awaitable<std::expected<std::optional<std::string_view>, IpcError>> next() {
    if (taken_ > 0) {
      buffered_.consume(std::exchange(taken_, 0));
      account();
    }
    size_t since_yield = 0;
    for (;;) {
      if (link_.ended()) co_return std::unexpected(ended());
      const std::string_view buffered = buffered_.view();
      const size_t nl = buffered.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > max_line_) co_return std::unexpected(too_long());
        taken_ = nl + 1;
        scanned_ = 0;
        co_return std::optional<std::string_view>(buffered.substr(0, nl + 1));
      }
      scanned_ = buffered_.size();
      if (buffered_.size() > max_line_) co_return std::unexpected(too_long());
      if (eof_) {
        if (buffered_.empty()) co_return std::optional<std::string_view>();
        scanned_ = 0;
        taken_ = buffered_.size();
        co_return std::optional<std::string_view>(buffered_.view());
      }
      // A client that sends without pause must not keep the loop to itself: after a while the
      // others get their turn.
      if (since_yield >= kTurnBytes) {
        since_yield = 0;
        co_await asio::post(link_.socket.get_executor(), asio::use_awaitable);
        continue;
      }
      // What has arrived is taken at once, without a round through the event loop's queue; only
      // an empty socket waits for the loop.
      std::error_code ec;
      const size_t n = link_.socket.read_some(asio::buffer(chunk_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wait_ec] = co_await link_.socket.async_wait(Socket::wait_read, use_nothrow);
        if (link_.ended()) co_return std::unexpected(ended());
        if (wait_ec) co_return std::unexpected(IpcError::io(error_text(wait_ec)));
        continue;
      }
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return std::unexpected(IpcError::io(error_text(ec)));
      } else {
        since_yield += n;
        const size_t capacity = buffered_.capacity_for(n, max_line_ + chunk_.size() + 1);
        if (capacity != buffered_.capacity()) {
          if (auto refused = co_await make_room(capacity); refused) co_return std::unexpected(std::move(*refused));
        }
        if (!buffered_.append(chunk_.data(), n, capacity)) co_return std::unexpected(IpcError::io(os_error_text(ENOMEM)));
      }
    }
  }

 private:
  // How many bytes one connection reads before the others get a turn.
  static constexpr size_t kTurnBytes = 64 * 1024;

  IpcError too_long() const { return IpcError::io(fmt::format("line longer than {} bytes", max_line_)); }
  IpcError ended() const {
    if (link_.made_room) return IpcError::io(*link_.made_room);
    return IpcError::io(fmt::format("no complete line within {} ms", timeout_.count()));
  }
  // What the buffer holds now, told to the server's account (after it shrank).
  void account() { link_.connections->hold(link_.id, buffered_.capacity()); }

  // Waits until the budget has room for a buffer of `capacity` bytes; the error when it will not.
  asio::awaitable<std::optional<IpcError>> make_room(size_t capacity) {
    std::shared_ptr<asio::steady_timer> pause;
    for (;;) {
      if (link_.ended()) co_return ended();
      switch (link_.connections->hold(link_.id, capacity)) {
        case Connections::Fit::Yes:
          co_return std::nullopt;
        case Connections::Fit::TooMuch:
          co_return IpcError::io(
              "the unfinished lines of the pipe's connections reached their memory limit, and this one holds the most");
        case Connections::Fit::Wait:
          break;
      }
      // Another connection was told to let its memory go; it does so on its next turn, and the
      // wait ends then (or after a while, to look again).
      if (!pause) pause = std::make_shared<asio::steady_timer>(link_.socket.get_executor());
      pause->expires_after(std::chrono::milliseconds(50));
      link_.connections->on_release([pause] {
        asio::post(pause->get_executor(), [pause] { pause->cancel(); });
      });
      (void)co_await pause->async_wait(use_nothrow);
    }
  }

  Link& link_;
  size_t max_line_;
  std::chrono::milliseconds timeout_;
  std::array<char, 8192> chunk_{};
  LineBuffer buffered_;
  size_t taken_ = 0;  // the line handed out last, taken out of the buffer at the next call
  size_t scanned_ = 0;
  bool eof_ = false;
};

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

// Runs the handler for one request while watching for a hang-up; the handler always runs to its
// end, and is told through the signal when the helper goes away first.
asio::awaitable<std::optional<Json>> decide(Socket& socket, const HookHandler& handler,
                                            Json request, const ServerOptions& options) {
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

// Writes the whole reply. A reply nearly always fits the socket buffer, so it is first sent
// directly; only the rest, if any, waits for the socket (a direct send saves the event loop a
// round of posting the completion to another thread), and must be taken by the helper within
// `timeout`: a helper that never reads its replies cannot hold its connection.
asio::awaitable<std::expected<void, std::error_code>> write_reply(Link& link, std::string_view out,
                                                                  std::chrono::milliseconds timeout) {
  std::error_code ec;
  size_t sent = link.socket.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    sent = 0;
    ec.clear();
  }
  if (ec) co_return std::unexpected(ec);
  if (sent < out.size()) {
    link.start_reply(timeout);
    auto [rest_ec, rest] = co_await asio::async_write(link.socket, asio::buffer(out.substr(sent)), use_nothrow);
    if (rest_ec) co_return std::unexpected(rest_ec);
  }
  co_return std::expected<void, std::error_code>();
}

// A line this long leaves the parser's buffers (megabytes) with the allocator, which keeps freed
// blocks of that size for itself: after such a line, what is free goes back to the system (at
// most every so often, as it walks the whole heap).
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
void give_back_freed_memory() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
  int64_t before = last.load();
  if (now - before < 100 || !last.compare_exchange_strong(before, now)) return;
  ::malloc_trim(0);
}

// One connection of a server, registered as `id` among its connections.
asio::awaitable<void> serve_link(Socket socket, HookHandler handler, ServerOptions options,
                                 std::shared_ptr<Connections> connections, uint64_t id) {
  struct Leave {
    Connections& connections;
    uint64_t id;
    ~Leave() { connections.remove(id); }
  } leave{*connections, id};
  std::error_code mode_ec;
  socket.non_blocking(true, mode_ec);  // direct reads and sends must never block the event loop
  if (mode_ec) {
    log_connection_closed(IpcError::io(error_text(mode_ec)));
    co_return;
  }
  auto link = std::make_shared<Link>(std::move(socket), connections, id);
  connections->attach(id, link);
  link->start_line(options.line_timeout);
  asio::co_spawn(link->socket.get_executor(), watch_deadline(link, options.line_timeout), asio::detached);
  // However the connection ends, the watchdog stops and the socket closes (the helper sees the end).
  struct Close {
    Link& link;
    ~Close() {
      link.closed = true;
      link.watchdog.cancel();
      std::error_code ignored;
      link.socket.close(ignored);
    }
  } close{*link};

  LineReader reader(*link, options.max_line_bytes, options.line_timeout);
  Socket& out = link->socket;
  for (;;) {
    auto line = co_await reader.next();
    if (!line) {
      log_connection_closed(line.error());
      co_return;
    }
    if (!*line) co_return;

    auto parsed = parse_line(**line);
    if ((*line)->size() >= kTrimAfterBytes) give_back_freed_memory();
    if (!parsed) {
      if (parsed.error().kind == IpcError::Kind::Io) {
        log_connection_closed(parsed.error());
        co_return;
      }
      // A line can be megabytes of anything: its start is enough to tell what sent it.
      const std::string_view text = clean_line(**line);
      MK_WARN(kTarget, "malformed JSON", log::display("error", parsed.error().message),
              log::text("line", truncate_chars(text, kLoggedLineChars, "\xE2\x80\xA6")),
              log::number("line_bytes", text.size()));
      continue;
    }
    if (!*parsed) continue;
    MK_DEBUG(kTarget, "inbound", log::text("payload", (*parsed)->text));

    const RequestInFlight in_flight;
    link->start_deciding();
    auto reply = co_await decide(out, handler, std::move((*parsed)->value), options);
    if (reply) {
      const std::string encoded = encode_line(*reply);
      if (auto written = co_await write_reply(*link, encoded, options.reply_timeout); !written) {
        if (link->made_room) {
          log_connection_closed(IpcError::io(*link->made_room));
        } else if (link->timed_out) {
          log_connection_closed(IpcError::io(fmt::format("reply not taken within {} ms", options.reply_timeout.count())));
        } else {
          MK_DEBUG(kTarget, "write failed (peer gone)", log::display("error", error_text(written.error())));
        }
        co_return;
      }
    }
    link->start_line(options.line_timeout);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, HookHandler handler, ServerOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto connections = std::make_shared<Connections>(options.max_held_bytes);
  const uint64_t id = connections->add();
  co_await serve_link(std::move(socket), std::move(handler), std::move(options), std::move(connections), id);
}

size_t held_line_bytes() { return g_held_line_bytes.load(); }

bool wait_for_requests_settled(std::chrono::milliseconds limit) {
  auto& r = requests_in_flight();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&r] { return r.count == 0; });
}

// ---- the server task ----------------------------------------------------------------------------

namespace {

bool out_of_resources(int os_error) {
  return os_error == EMFILE || os_error == ENFILE || os_error == ENOBUFS || os_error == ENOMEM;
}

// Clients taken from the queue in one go before the loop looks at anything else.
constexpr int kAcceptBatch = 256;

}  // namespace

asio::awaitable<void> run_pipe_server(std::string pipe_name, HookHandler handler, ServerOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  MK_INFO(kAppTarget, "binding pipe server", log::text("pipe", pipe_name));
  const auto executor = co_await asio::this_coro::executor;
  auto connections = std::make_shared<Connections>(options.max_held_bytes);
  std::unique_ptr<platform::PipeListener> listener;
  std::optional<asio::posix::stream_descriptor> incoming;  // readable when a client waits
  asio::steady_timer timer(executor);

  auto pause = [&](std::chrono::milliseconds delay) -> asio::awaitable<bool> {
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    co_return !ec;
  };
  auto creation_failed = [&](std::string_view error) {
    MK_ERROR(kTarget, "failed to create pipe instance", log::display("error", error), log::text("pipe", pipe_name));
  };

  auto first_attempt_done = [&] {
    if (auto notify = std::exchange(options.on_first_attempt, nullptr)) notify();
  };

  for (;;) {
    if (!listener) {
      auto made = platform::pipes().listen(pipe_name, options.backlog);
      int watch_fd = made ? ::dup((*made)->native_handle()) : -1;
      first_attempt_done();
      if (!made || watch_fd < 0) {
        creation_failed(made ? os_error_text(errno) : made.error().text);
        if (auto resumed = co_await pause(options.retry_delay); !resumed) break;
        continue;
      }
      incoming.emplace(executor);
      std::error_code assign_ec;
      incoming->assign(watch_fd, assign_ec);
      if (assign_ec) {
        ::close(watch_fd);
        incoming.reset();
        creation_failed(error_text(assign_ec));
        if (auto resumed = co_await pause(options.retry_delay); !resumed) break;
        continue;
      }
      listener = std::move(*made);
    }
    // At the cap a new client takes the place of the connection that has waited longest; only
    // when every connection's request is being decided do new clients wait in the queue.
    if (connections->size() >= options.max_connections && !connections->can_make_room()) {
      creation_failed(fmt::format("all {} pipe instances are busy", options.max_connections));
      if (auto resumed = co_await pause(options.retry_delay); !resumed) break;
      continue;
    }

    MK_DEBUG(kTarget, "waiting for client", log::text("pipe", pipe_name));
    auto [ec] = co_await incoming->async_wait(asio::posix::stream_descriptor::wait_read, use_nothrow);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      MK_WARN(kTarget, "pipe accept failed", log::display("error", error_text(ec)));
      continue;
    }
    // Every client already queued is taken now (up to a batch), so that a flood of connections
    // cannot fill the queue and turn a well-behaved helper away as busy.
    std::chrono::milliseconds wait_after{0};
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      // Full, and every request being decided: the rest wait in the queue (looked at above).
      if (connections->size() >= options.max_connections && !connections->can_make_room()) break;
      auto stream = listener->accept();
      if (!stream) {
        const int err = stream.error().os_error;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        MK_WARN(kTarget, "pipe accept failed", log::display("error", stream.error().text));
        // Out of descriptors the listener stays readable: a connection that has waited longest
        // gives its descriptor back, or the server waits before it tries again.
        if (out_of_resources(err)) wait_after = connections->make_room() ? std::chrono::milliseconds(10) : options.retry_delay;
        break;
      }
      if (stream->peer_uid() != platform::pipes().own_uid()) {
        MK_WARN(kTarget, "refused pipe client of another user", log::number("peer_uid", stream->peer_uid()));
        continue;
      }
      MK_DEBUG(kTarget, "hook helper connected");
      if (connections->size() >= options.max_connections) connections->make_room();
      // On a loop of one thread a connection needs no strand of its own, and every completion then
      // runs straight on that thread instead of being queued once more through the strand.
      const asio::any_io_executor connection_executor =
          options.one_thread ? executor : asio::any_io_executor(asio::make_strand(executor));
      Socket socket(connection_executor);
      std::error_code assign_ec;
      socket.assign(asio::local::stream_protocol(), stream->native_handle(), assign_ec);
      if (assign_ec) {
        MK_WARN(kTarget, "pipe accept failed", log::display("error", error_text(assign_ec)));
        continue;
      }
      stream->release();
      const uint64_t id = connections->add();
      asio::co_spawn(connection_executor, serve_link(std::move(socket), handler, options, connections, id),
                     [](std::exception_ptr e) {
                       if (e) log_connection_closed(IpcError::io(exception_text(e)));
                     });
    }
    if (wait_after.count() > 0) {
      if (auto resumed = co_await pause(wait_after); !resumed) break;
    }
  }
}

}  // namespace mewlark::ipc
