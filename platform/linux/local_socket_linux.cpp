/*
 * Connects to a Unix-domain stream socket, accepts the peer only if it runs under our own user id,
 * and then moves bytes under a deadline. The write and both reads share one loop: wait for
 * readiness with poll, try one non-blocking transfer, and go back to waiting if the call was
 * interrupted or found nothing to do. The deadline is a fixed point in time, so a caller can pass
 * the same one to a write and the following read and bound the whole exchange.
 */
#include "local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mewlark::platform {

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

std::expected<LocalSocket, std::string> LocalSocket::connect(std::string_view address, std::string_view what) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = address.starts_with('@');
  const std::string_view name = abstract ? address.substr(1) : address;
  const size_t room = sizeof(addr.sun_path) - 1;  // the path's terminating NUL, or the leading NUL of a name
  // An embedded NUL would cut a file path short, so the kernel would see another path than the one
  // given.
  if (name.empty() || name.size() > room || name.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(what) + " address is not usable: " + std::string(address));
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // An abstract name is compared over its full length, so the count must be exact and takes in no
  // trailing NUL. "@ab" gives the offset of sun_path plus 1 + 2, and the path "/ab" gives it plus
  // 3 + 1.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size() +
                                             (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(what) + ": " + os_error(errno));
  // From here on the object owns the descriptor, and each early return closes it.
  LocalSocket socket(fd, std::string(what));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0)
    return std::unexpected("cannot connect to " + socket.what_ + " " + std::string(address) + ": " + os_error(errno));
  // The peer answers for our windows and terminals: it must be our own user.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
    return std::unexpected(socket.what_ + ": " + os_error(errno));
  if (cred.uid != ::getuid())
    return std::unexpected(socket.what_ + " " + std::string(address) + " belongs to another user (uid " +
                           std::to_string(cred.uid) + "); not using it");
  return socket;
}

LocalSocket::LocalSocket(LocalSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), what_(std::move(other.what_)) {}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    what_ = std::move(other.what_);
  }
  return *this;
}

LocalSocket::~LocalSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Polls again after a signal with the time that is left, so interruptions do not extend the
// deadline. A remainder under one millisecond is cut to 0 and counts as expired. Poll also returns
// a positive count for a hang-up or socket error; the send or recv that follows reports it.
std::expected<void, std::string> LocalSocket::wait(short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(what_ + " did not answer in time");
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(what_ + ": " + os_error(errno));
  }
}

std::expected<void, std::string> LocalSocket::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait(POLLOUT, deadline); !ready) return ready;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(what_ + ": " + os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Asks recv for no more than the missing bytes, so whatever follows stays in the socket for the
// next read. A count of 0 returns an empty string without waiting.
std::expected<std::string, std::string> LocalSocket::read_exact(size_t count, Deadline deadline) {
  std::string out(count, '\0');
  size_t got = 0;
  while (got < count) {
    if (auto ready = wait(POLLIN, deadline); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::recv(fd_, out.data() + got, count - got, MSG_DONTWAIT);
    if (n == 0) return std::unexpected(what_ + " closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(what_ + ": " + os_error(errno));
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

std::expected<std::string, std::string> LocalSocket::read_until(std::string_view terminator, size_t limit,
                                                                 Deadline deadline) {
  std::string out;
  char buffer[16384];
  // The test covers the end of everything received so far, so a terminator split over two reads is
  // still found.
  while (!out.ends_with(terminator)) {
    if (out.size() > limit) return std::unexpected(what_ + " sent an answer too long to read");
    if (auto ready = wait(POLLIN, deadline); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return std::unexpected(what_ + " closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(what_ + ": " + os_error(errno));
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace mewlark::platform
