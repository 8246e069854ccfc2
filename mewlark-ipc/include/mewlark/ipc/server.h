#pragma once
// The application's end of the pipe: accepts helper connections, hands each request line to
// the HookHandler and writes back the reply it returns, if any. While a request is being
// decided it watches for the helper hanging up and tells the handler through a DisconnectSignal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "mewlark/ipc/protocol.h"

namespace mewlark::ipc {

// The hang-up flag of one request line with a wake-all notifier. Copies share the same state.
// The flag only goes from false to true.
class DisconnectSignal {
 public:
  explicit DisconnectSignal(const asio::any_io_executor& executor);

  bool is_set() const;
  // Sets the flag (release) and wakes every current and later waiter.
  void set();

 private:
  friend asio::awaitable<void> wait_for_disconnect(DisconnectSignal signal);
  struct State;
  std::shared_ptr<State> state_;
};

// Resolves once the helper of this request has hung up (at once when it already has).
asio::awaitable<void> wait_for_disconnect(DisconnectSignal signal);

// Called for every request line with the parsed value; yields the reply to write, or nullopt to
// write nothing (the connection then stays open). Each connection holds its own copy.
using HookHandler = std::function<asio::awaitable<std::optional<Json>>(Json request, DisconnectSignal signal)>;

struct ServerOptions {
  // Live connections at most (the role of the 254-instance limit of a named pipe). At the cap a
  // new client takes the place of the connection that has waited longest for its line (or for its
  // reply to be taken); only while every connection's request is being decided does the server
  // stop accepting, retrying every `retry_delay`.
  size_t max_connections = 254;
  // Clients the kernel keeps waiting to be accepted before it answers "busy" (it may allow fewer).
  int backlog = 4096;
  // Memory that the unfinished lines of all connections may hold together; when a line needs more,
  // the connection holding the most is closed. Each line is capped by `max_line_bytes` as well.
  size_t max_held_bytes = size_t{64} << 20;
  // Where the server keeps the count of the bytes its unfinished lines hold now, for whoever
  // watches its memory; none: not kept.
  std::shared_ptr<std::atomic<size_t>> held_bytes;
  std::chrono::milliseconds retry_delay{1000};
  // How often the hang-up watch looks again while the helper has sent more data.
  std::chrono::milliseconds watch_interval{100};
  size_t max_line_bytes = kMaxLineBytes;
  // A connection that has not completed a request line within this time, counted from its accept
  // or from the end of its previous request (blank and malformed lines do not start it again), is
  // closed, so idle, stalled or trickling clients cannot hold every slot. A request waiting for the
  // user's decision reads nothing and is never timed out.
  std::chrono::milliseconds line_timeout{5000};
  // A reply the helper has not taken within this time ends the connection, so clients that never
  // read cannot hold every slot either.
  std::chrono::milliseconds reply_timeout{5000};
  // The executor runs on one thread only (a loop of its own): connections then share it directly
  // instead of each taking a strand of it.
  bool one_thread = false;
  // Called once, right after the first attempt to listen (successful or not), so that a caller
  // starting the server on another thread can wait until the socket is there.
  std::function<void()> on_first_attempt;
};

// The server task: serves `pipe_name` until cancelled (in the application, for the life of the
// process). Connections run on their own strands of the caller's executor (on the executor itself
// with `one_thread`). The socket file is removed when the task ends and at process exit. To cancel
// it on a multi-threaded io_context, spawn it on a strand and emit the cancellation through that
// strand.
asio::awaitable<void> run_pipe_server(std::string pipe_name, HookHandler handler, ServerOptions options = {});

// Waits until no request line of any connection in this process is being decided or having its
// reply written, or until `limit` passes; true when none is. The application's shutdown uses it
// to let the replies to the requests it has just answered reach their helpers before it exits.
bool wait_for_requests_settled(std::chrono::milliseconds limit);

}  // namespace mewlark::ipc
