#pragma once
// A Unix-domain stream connection to a peer of our own user (sway's IPC socket, kitty's remote
// control socket): connect, check the peer's user id, write and read under one deadline. Private
// to the Linux backends.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mewlark::platform {

class LocalSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `address` is a socket path, or "@name" for a name in the abstract namespace. `what` names the
  // peer in error texts ("sway IPC socket"). A peer of another user is refused.
  static std::expected<LocalSocket, std::string> connect(std::string_view address, std::string_view what);

  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  ~LocalSocket();

  std::expected<void, std::string> write_all(std::string_view bytes, Deadline deadline);
  // Exactly `count` bytes.
  std::expected<std::string, std::string> read_exact(size_t count, Deadline deadline);
  // Reads until the bytes read end with `terminator` (kept), at most `limit` bytes.
  std::expected<std::string, std::string> read_until(std::string_view terminator, size_t limit, Deadline deadline);

 private:
  LocalSocket(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  // Waits until the socket is readable (or writable); false at the deadline.
  std::expected<void, std::string> wait(short events, Deadline deadline);
  int fd_ = -1;
  std::string what_;
};

}  // namespace mewlark::platform
