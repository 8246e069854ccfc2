#pragma once
// The helper programs' side of the pipe: nonce lookup, the connect loop with its deadline and
// busy retry, and the write of one line. Runs on the caller's (single-threaded) io_context.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

namespace mewlark::ipc {

struct PipeError {
  std::string text;  // the whole one-line text ("mewlark pipe timeout", "... (os error 2)")
  int os_error = 0;  // errno for a system error, else 0
  bool timed_out = false;
};

using PipeSocket = asio::local::stream_protocol::socket;

// The client's own error texts.
inline constexpr std::string_view kNonceNotFoundText = "Mewlark nonce not found";
inline constexpr std::string_view kPipeTimeoutText = "mewlark pipe timeout";
inline constexpr std::string_view kPipeConnectTimeoutText = "mewlark pipe connect timeout";

// <LocalAppData>/Tindrel/runtime/session.nonce (read only, never written).
std::filesystem::path legacy_session_nonce_path();
// The trimmed content of one nonce file, or nullopt (missing, not a regular file, a link, larger
// than a nonce file can be, unreadable, not UTF-8, empty). It never waits.
std::optional<std::string> read_session_nonce(const std::filesystem::path& path);
// The Mewlark nonce file first, the Tindrel one second.
std::optional<std::string> find_session_nonce();

// Opens the client end of the named pipe within 200 ms, retrying every 20 ms only while the
// server is busy. `timeout_text` is the error text used when the deadline passes. A server
// running as another user is refused with EACCES.
asio::awaitable<std::expected<PipeSocket, PipeError>> connect_hook_pipe(std::string pipe_name,
                                                                          std::string timeout_text);
// connect_hook_pipe, then the line plus one '\n' written completely; returns the open socket.
asio::awaitable<std::expected<PipeSocket, PipeError>> send_hook_line(std::string pipe_name,
                                                                       std::string line,
                                                                       std::string timeout_text);

// The same connect loop and write on the calling thread, for a caller that has nothing to run
// meanwhile and reads nothing back (the relay's fire-and-forget send): no event loop is built,
// the busy wait sleeps. Once the line is written the sender's end is shut for writing, and it
// waits (at most half a second) until the application has taken the line and closed its end.
std::expected<void, PipeError> send_hook_line_blocking(std::string_view pipe_name, std::string line,
                                                       std::string_view timeout_text);

// What reading the one reply line gave.
struct ReplyRead {
  enum class Kind { TimedOut, Error, Eof, Line };
  Kind kind = Kind::Eof;
  std::string data;  // the line (Line) or the error text (Error)
};
// Reads one reply line (up to `max_bytes`) within `timeout`. A line that is not valid UTF-8 is an
// Error; bytes without a final line break at the end of the stream still form a Line.
asio::awaitable<ReplyRead> read_reply_line(PipeSocket& socket, std::chrono::steady_clock::duration timeout,
                                           size_t max_bytes);

// The helpers' process entry: runs `main_operation` to completion on a single-threaded
// io_context on the calling thread and returns its result as the exit code. When the runtime
// cannot be built, prints "Failed building the Runtime" on standard error and returns 101.
int run_helper_runtime(std::function<asio::awaitable<int>()> main_operation);

}  // namespace mewlark::ipc
