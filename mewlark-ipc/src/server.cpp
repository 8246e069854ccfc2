#include "mewlark/ipc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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

// One connection's socket, with the time by which what the connection is doing must be done: the
// line being read, counted from when the server began to wait for it (blank and malformed lines
// do not start it again), or the reply being written. A watchdog that wakes only at that time
// (rather than a timer armed and cancelled around every read) ends whatever runs late; the time
// itself is moved without a system call.
struct Link {
  explicit Link(Socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  Socket socket;
  asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline;
  enum class Phase {
    Reading,   // a request line
    Deciding,  // the handler decides; a request waiting for the user is never timed out
    Writing,   // the reply
  } phase = Phase::Reading;
  bool timed_out = false;
  bool closed = false;

  // The wait for the next request starts: its line must be complete within `timeout`.
  void start_line(std::chrono::milliseconds timeout) {
    deadline = std::chrono::steady_clock::now() + timeout;
    phase = Phase::Reading;
  }
  // The reply must be written within `timeout`; the watchdog is woken to look at the nearer time.
  void start_reply(std::chrono::milliseconds timeout) {
    deadline = std::chrono::steady_clock::now() + timeout;
    phase = Phase::Writing;
    watchdog.cancel();
  }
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
      link->timed_out = true;
      std::error_code ignored;
      link->socket.cancel(ignored);
      co_return;
    }
  }
}

// Reads request lines through an 8 KiB buffer. Bytes after the current line stay buffered.
class LineReader {
 public:
  LineReader(Link& link, size_t max_line, std::chrono::milliseconds timeout)
      : link_(link), max_line_(max_line), timeout_(timeout) {}

  // The next line (with its '\n' when it had one); nullopt at a clean end of stream. A line not
  // complete by the link's deadline is an error.
  asio::awaitable<std::expected<std::optional<std::string>, IpcError>> next() {
    for (;;) {
      if (link_.timed_out) co_return std::unexpected(timed_out());
      const size_t nl = buffered_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > max_line_) co_return std::unexpected(too_long());
        std::string line = buffered_.substr(0, nl + 1);
        buffered_.erase(0, nl + 1);
        scanned_ = 0;
        co_return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffered_.size();
      if (buffered_.size() > max_line_) co_return std::unexpected(too_long());
      if (eof_) {
        if (buffered_.empty()) co_return std::optional<std::string>();
        scanned_ = 0;
        co_return std::optional<std::string>(std::exchange(buffered_, {}));
      }
      // What has arrived is taken at once, without a round through the event loop's queue; only
      // an empty socket waits for the loop.
      std::error_code ec;
      const size_t n = link_.socket.read_some(asio::buffer(chunk_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wait_ec] = co_await link_.socket.async_wait(Socket::wait_read, use_nothrow);
        if (link_.timed_out) co_return std::unexpected(timed_out());
        if (wait_ec) co_return std::unexpected(IpcError::io(error_text(wait_ec)));
        continue;
      }
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return std::unexpected(IpcError::io(error_text(ec)));
      } else {
        buffered_.append(chunk_.data(), n);
      }
    }
  }

 private:
  IpcError too_long() const { return IpcError::io(fmt::format("line longer than {} bytes", max_line_)); }
  IpcError timed_out() const {
    return IpcError::io(fmt::format("no complete line within {} ms", timeout_.count()));
  }

  Link& link_;
  size_t max_line_;
  std::chrono::milliseconds timeout_;
  std::array<char, 8192> chunk_{};
  std::string buffered_;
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

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, HookHandler handler, ServerOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::error_code mode_ec;
  socket.non_blocking(true, mode_ec);  // direct reads and sends must never block the event loop
  if (mode_ec) {
    log_connection_closed(IpcError::io(error_text(mode_ec)));
    co_return;
  }
  auto link = std::make_shared<Link>(std::move(socket));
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
    link->phase = Link::Phase::Deciding;
    auto reply = co_await decide(out, handler, std::move((*parsed)->value), options);
    if (reply) {
      const std::string encoded = encode_line(*reply);
      if (auto written = co_await write_reply(*link, encoded, options.reply_timeout); !written) {
        if (link->timed_out) {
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

bool wait_for_requests_settled(std::chrono::milliseconds limit) {
  auto& r = requests_in_flight();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&r] { return r.count == 0; });
}

// ---- the server task ----------------------------------------------------------------------------

namespace {

using LiveCount = std::shared_ptr<std::atomic<size_t>>;

asio::awaitable<void> connection_task(Socket socket, HookHandler handler, ServerOptions options, LiveCount live) {
  struct Release {
    LiveCount live;
    ~Release() { live->fetch_sub(1); }
  } release{std::move(live)};
  co_await serve_connection(std::move(socket), std::move(handler), options);
}

bool out_of_resources(int os_error) {
  return os_error == EMFILE || os_error == ENFILE || os_error == ENOBUFS || os_error == ENOMEM;
}

}  // namespace

asio::awaitable<void> run_pipe_server(std::string pipe_name, HookHandler handler, ServerOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  MK_INFO(kAppTarget, "binding pipe server", log::text("pipe", pipe_name));
  const auto executor = co_await asio::this_coro::executor;
  auto live = std::make_shared<std::atomic<size_t>>(0);
  std::unique_ptr<platform::PipeListener> listener;
  std::optional<asio::posix::stream_descriptor> incoming;  // readable when a client waits
  asio::steady_timer timer(executor);

  auto pause = [&]() -> asio::awaitable<bool> {
    timer.expires_after(options.retry_delay);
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
        if (auto resumed = co_await pause(); !resumed) break;
        continue;
      }
      incoming.emplace(executor);
      std::error_code assign_ec;
      incoming->assign(watch_fd, assign_ec);
      if (assign_ec) {
        ::close(watch_fd);
        incoming.reset();
        creation_failed(error_text(assign_ec));
        if (auto resumed = co_await pause(); !resumed) break;
        continue;
      }
      listener = std::move(*made);
    }
    if (live->load() >= options.max_connections) {
      creation_failed(fmt::format("all {} pipe instances are busy", options.max_connections));
      if (auto resumed = co_await pause(); !resumed) break;
      continue;
    }

    MK_DEBUG(kTarget, "waiting for client", log::text("pipe", pipe_name));
    auto [ec] = co_await incoming->async_wait(asio::posix::stream_descriptor::wait_read, use_nothrow);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      MK_WARN(kTarget, "pipe accept failed", log::display("error", error_text(ec)));
      continue;
    }
    auto stream = listener->accept();
    if (!stream) {
      const int err = stream.error().os_error;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      MK_WARN(kTarget, "pipe accept failed", log::display("error", stream.error().text));
      // Out of descriptors the listener stays readable; waiting avoids a busy loop.
      if (out_of_resources(err)) {
        if (auto resumed = co_await pause(); !resumed) break;
      }
      continue;
    }
    if (stream->peer_uid() != platform::pipes().own_uid()) {
      MK_WARN(kTarget, "refused pipe client of another user", log::number("peer_uid", stream->peer_uid()));
      continue;
    }
    MK_DEBUG(kTarget, "hook helper connected");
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
    live->fetch_add(1);
    asio::co_spawn(connection_executor, connection_task(std::move(socket), handler, options, live),
                   [](std::exception_ptr e) {
                     if (e) log_connection_closed(IpcError::io(exception_text(e)));
                   });
  }
}

}  // namespace mewlark::ipc
