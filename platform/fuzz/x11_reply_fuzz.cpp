// libFuzzer target for the X11 reply reader. The input is everything a server sends on a
// connection (the set-up answer, then replies, errors and events in any order); the reader runs
// the set-up and asks every question the relay and the application ask, reading whatever comes
// back. A finding is a crash, a sanitizer report, memory that follows a claimed length instead of
// the question's need, or a read that does not end when the input does.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DMEWLARK_BUILD_FUZZ=ON -DMEWLARK_BUILD_TESTS=OFF -DMEWLARK_BUILD_APP=OFF
//   cmake --build build/fuzz --target x11_reply_fuzz
//   build/fuzz/platform/fuzz/x11_reply_fuzz -rss_limit_mb=256 platform/fuzz/corpus/x11_reply

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "../linux/x11_wire.h"

namespace {

// The server's end: writes the input, then ends its half of the stream, while reading (and
// dropping) the questions so the reader never waits to send them.
void serve(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    if (p.revents & POLLIN) {
      char sink[4096];
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;  // the reader closed
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return;
      if (sent == size) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLHUP | POLLERR)) return;
  }
}

}  // namespace

// Inputs this small fit the socket's buffer: written before the reader starts, without a thread
// (a thread per run would cost more than the run).
constexpr size_t kInline = 64 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread server;
  size_t sent = 0;
  if (size <= kInline) {
    const ssize_t n = ::send(fds[1], data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent = static_cast<size_t>(n);
  }
  if (size <= kInline && sent == size) ::shutdown(fds[1], SHUT_WR);
  else server = std::thread(serve, fds[1], data + sent, size - sent);
  {
    namespace x11wire = mewlark::platform::x11wire;
    if (auto connection =
            x11wire::Connection::over_socket(fds[0], x11wire::Connection::Clock::now() + x11wire::kConnectionBudget)) {
      (void)connection->client_windows();
      (void)connection->describe({connection->root(), 0x400001, 0x400002});
      (void)connection->foreground();
      (void)connection->window_pid(0x400001);
      // And what the application asks and does on its long-lived connection.
      connection->renew_budget();
      (void)connection->top_level_of(0x400001);
      (void)connection->wm_supports("_NET_ACTIVE_WINDOW");
      (void)connection->property_items(0x400001, 0x120, 4);
      (void)connection->map(0x400001, true);
      (void)connection->keycode(0x61);
      (void)connection->synthesize_input({{2, 38}, {3, 38}});
    }
  }  // the connection closes its end here
  if (server.joinable()) server.join();
  ::close(fds[1]);
  return 0;
}
