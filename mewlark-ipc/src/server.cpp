// The server proper: the accept loop that takes clients off the listening socket, and the task
// of each connection, which reads its request lines one after another, has each decided and
// writes back the reply.
#include "mewlark/ipc/server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "connections.h"
#include "decision.h"
#include "line_reader.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/platform/process_table.h"
#include "server_support.h"

namespace mewlark::ipc {

using detail::Connections;
using detail::decide;
using detail::error_text;
using detail::exception_text;
using detail::kTarget;
using detail::LineReader;
using detail::Link;
using detail::RequestInFlight;
using detail::Socket;
using detail::SteadyClock;
using detail::use_nothrow;
using detail::watch_deadline;

namespace {

constexpr const char* kAppTarget = "mewlark_app_lib";
// How much of a malformed line goes into the log.
constexpr size_t kLoggedLineChars = 200;

void log_connection_closed(const IpcError& error) {
  MK_DEBUG(kTarget, "connection closed", log::display("error", error.text()));
}

// ---- one connection -----------------------------------------------------------------------------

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

// The client of a connection: its pid as the kernel gave it and its chain of parents then.
struct PeerProcess {
  uint32_t pid = 0;
  std::vector<uint32_t> chain;
};

// Read at once when the client is taken, while it is certain to be there (a helper whose event does
// not wait ends right after its line): its parents then, at most as many as a relay reports.
PeerProcess peer_process(uint32_t pid) {
  constexpr size_t kMaxChain = 33;
  PeerProcess peer{pid, {}};
  if (pid == 0) return peer;
  const auto& table = platform::process_table();
  std::set<uint32_t> seen;
  for (uint32_t at = pid; at != 0 && peer.chain.size() < kMaxChain && seen.insert(at).second;) {
    const auto parent = table.parent_of(at);
    if (!parent) break;
    peer.chain.push_back(at);
    at = *parent;
  }
  return peer;
}

// The note the server puts on every line that names a process chain or an agent (kPipePeerKey),
// and on any that claims to carry the note itself; other lines (a second start asking for the
// bar) go on as they came.
void note_peer(Json& request, const PeerProcess& peer) {
  if (!request.is_object()) return;
  namespace key = relay::context_key;
  if (!relay::context_member(request, key::pid_chain) && !relay::context_member(request, key::agent) &&
      !request.contains(kPipePeerKey))
    return;
  request[std::string(kPipePeerKey)] = Json{{"pid", peer.pid}, {"chain", peer.chain}};
}

// One connection of a server, registered as `id` among its connections.
asio::awaitable<void> serve_link(Socket socket, HookHandler handler, ServerOptions options,
                                 std::shared_ptr<Connections> connections, uint64_t id, PeerProcess peer) {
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
    note_peer((*parsed)->value, peer);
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
  auto connections = std::make_shared<Connections>(options.max_held_bytes, options.held_bytes);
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
      MK_DEBUG(kTarget, "hook helper connected", log::number("peer_pid", stream->peer_pid()));
      PeerProcess peer = peer_process(stream->peer_pid());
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
      asio::co_spawn(connection_executor, serve_link(std::move(socket), handler, options, connections, id, std::move(peer)),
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
