#include "mewlark/ipc/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "mewlark/base/fs.h"
#include "mewlark/base/own_file.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/pipe.h"

namespace mewlark::ipc {

namespace {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kConnectDeadline{200};
// How long a sender that reads nothing back waits for the application to take its line.
constexpr std::chrono::milliseconds kTakenWait{500};
constexpr std::chrono::milliseconds kBusyRetry{20};
// A nonce is 16 characters; a file edited by hand may add a line break and some spaces.
constexpr size_t kMaxNonceFileBytes = 4096;

PipeError system_error(int os_error) { return PipeError{os_error_text(os_error), os_error, false}; }
PipeError system_error(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ||
                 ec.category() == asio::error::get_system_category()
             ? system_error(ec.value())
             : PipeError{ec.message(), 0, false};
}

// One connect attempt; a server of another user is refused (only our own user's server may learn
// what the agent sends). EAGAIN in the error: the server is busy, try again.
std::expected<platform::PipeStream, PipeError> attempt_connect(std::string_view pipe_name) {
  auto stream = platform::pipes().connect(pipe_name);
  if (!stream) return std::unexpected(PipeError{stream.error().text, stream.error().os_error, false});
  if (stream->peer_uid() != platform::pipes().own_uid()) return std::unexpected(system_error(EACCES));
  return std::move(*stream);
}

// How long to wait after a busy answer: the retry interval, or what is left before the deadline
// (then the wait is the last one).
struct BusyWait {
  std::chrono::steady_clock::time_point until;
  bool last = false;
};
BusyWait busy_wait(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now + kBusyRetry >= deadline) return {deadline, true};
  return {now + kBusyRetry, false};
}

}  // namespace

std::filesystem::path legacy_session_nonce_path() { return legacy_app_data_dir() / "runtime" / "session.nonce"; }

std::optional<std::string> read_session_nonce(const std::filesystem::path& path) {
  // Every hook of every agent reads it: nothing in its place may hold the relay.
  auto content = read_own_file(path, kMaxNonceFileBytes, "mewlark_ipc::client");
  if (!content || !*content || !is_valid_utf8(**content)) return std::nullopt;
  const std::string_view nonce = trim_ws(**content);
  if (nonce.empty()) return std::nullopt;
  return std::string(nonce);
}

std::optional<std::string> find_session_nonce() {
  if (auto nonce = read_session_nonce(session_nonce_path())) return nonce;
  return read_session_nonce(legacy_session_nonce_path());
}

asio::awaitable<std::expected<PipeSocket, PipeError>> connect_hook_pipe(std::string pipe_name,
                                                                          std::string timeout_text) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
  asio::steady_timer timer(executor);
  for (;;) {
    auto stream = attempt_connect(pipe_name);
    if (stream) {
      PipeSocket socket(executor);
      std::error_code ec;
      socket.assign(asio::local::stream_protocol(), stream->native_handle(), ec);
      if (ec) co_return std::unexpected(system_error(ec));
      stream->release();
      co_return socket;
    }
    if (stream.error().os_error != EAGAIN) co_return std::unexpected(std::move(stream.error()));
    // Busy: wait a little, but never past the deadline.
    const BusyWait wait = busy_wait(deadline);
    timer.expires_at(wait.until);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return std::unexpected(system_error(ec));
    if (wait.last) co_return std::unexpected(PipeError{std::move(timeout_text), 0, true});
  }
}

std::expected<void, PipeError> send_hook_line_blocking(std::string_view pipe_name, std::string line,
                                                       std::string_view timeout_text) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
  std::expected<platform::PipeStream, PipeError> stream;
  for (;;) {
    stream = attempt_connect(pipe_name);
    if (stream) break;
    if (stream.error().os_error != EAGAIN) return std::unexpected(std::move(stream.error()));
    const BusyWait wait = busy_wait(deadline);
    std::this_thread::sleep_until(wait.until);
    if (wait.last) return std::unexpected(PipeError{std::string(timeout_text), 0, true});
  }
  // Streams come non-blocking; this write may wait, as the asynchronous one does.
  const int fd = stream->native_handle();
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return std::unexpected(system_error(errno));
  line.push_back('\n');
  for (size_t done = 0; done < line.size();) {
    // A peer that went away is an error to report, not a signal that ends the caller.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  // The application checks who sent a line as it takes the connection, by the sender's process:
  // the sender stays until the application has taken the line and closed its end (briefly, and
  // never past a short bound), so it is there to be checked however soon it would have ended.
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kTakenWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char discard[256];
    const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed by the application (or gone): taken
  }
  return {};
}

asio::awaitable<std::expected<PipeSocket, PipeError>> send_hook_line(std::string pipe_name, std::string line,
                                                                       std::string timeout_text) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto connected = co_await connect_hook_pipe(std::move(pipe_name), std::move(timeout_text));
  if (!connected) co_return connected;
  line.push_back('\n');
  auto [ec, written] = co_await asio::async_write(*connected, asio::buffer(line), use_nothrow);
  if (ec) co_return std::unexpected(system_error(ec));
  co_return connected;
}

asio::awaitable<ReplyRead> read_reply_line(PipeSocket& socket, std::chrono::steady_clock::duration timeout,
                                           size_t max_bytes) {
  struct Watch {
    bool done = false;
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(socket.get_executor(), timeout);
  timer.async_wait([watch, &socket](std::error_code ec) {
    if (ec || watch->done) return;
    watch->timed_out = true;
    std::error_code ignored;
    socket.cancel(ignored);
  });
  std::string buffer;
  std::error_code ec;
  size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, max_bytes), '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
  watch->done = true;
  timer.cancel();
  ReplyRead read;
  if (watch->timed_out) {
    read.kind = ReplyRead::Kind::TimedOut;
  } else if (ec == asio::error::eof) {
    read.kind = buffer.empty() ? ReplyRead::Kind::Eof : ReplyRead::Kind::Line;
    read.data = std::move(buffer);
  } else if (ec) {
    read.kind = ReplyRead::Kind::Error;
    read.data = ec.message();
  } else {
    read.kind = ReplyRead::Kind::Line;
    read.data = buffer.substr(0, n);
  }
  if (read.kind == ReplyRead::Kind::Line && !is_valid_utf8(read.data)) {
    read.kind = ReplyRead::Kind::Error;
    read.data = "stream did not contain valid UTF-8";
  }
  co_return read;
}

int run_helper_runtime(std::function<asio::awaitable<int>()> main_operation) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }
  int result = 101;
  asio::co_spawn(*runtime, main_operation(), [&](std::exception_ptr e, int code) {
    if (!e) result = code;
  });
  runtime->run();
  return result;
}

}  // namespace mewlark::ipc
