#pragma once
// Reads a connection's request lines through an 8 KiB buffer. Bytes after the current line stay
// buffered, in memory the connection holds out of the server's budget for unfinished lines; a line
// that is too long, not complete by the link's deadline, or beyond the budget ends the connection.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connections.h"
#include "line_buffer.h"
#include "mewlark/ipc/protocol.h"

namespace mewlark::ipc::detail {

class LineReader {
 public:
  LineReader(Link& link, size_t max_line, std::chrono::milliseconds timeout)
      : link_(link), max_line_(max_line), timeout_(timeout) {}
  ~LineReader();

  // The next line (with its '\n' when it had one), valid until the next call; nullopt at a clean
  // end of stream. A line not complete by the link's deadline is an error.
  asio::awaitable<std::expected<std::optional<std::string_view>, IpcError>> next();

 private:
  // How many bytes one connection reads before the others get a turn.
  static constexpr size_t kTurnBytes = 64 * 1024;

  IpcError too_long() const;
  IpcError ended() const;
  // What the buffer holds now, told to the server's account (after it shrank).
  void account();
  // Waits until the budget has room for a buffer of `capacity` bytes; the error when it will not.
  asio::awaitable<std::optional<IpcError>> make_room(size_t capacity);

  Link& link_;
  size_t max_line_;
  std::chrono::milliseconds timeout_;
  std::array<char, 8192> chunk_{};
  LineBuffer buffered_;
  size_t taken_ = 0;  // the line handed out last, taken out of the buffer at the next call
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace mewlark::ipc::detail
