#pragma once
// A link to the X server as slow as one to a remote desktop: a display of its own whose
// connections reach the test's real X server with every byte held back a fixed time each way.
// The display's number is claimed as X servers claim theirs (its lock file in /tmp, made only
// where none is), and the link listens where clients look for that number (the socket file in
// /tmp/.X11-unix and its abstract twin), so that every X client, Xlib and the app's own among
// them, connects through it. Ended, and its number given back, with the object.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace mewlark::host::testing {

class SlowXLink {
 public:
  using Clock = std::chrono::steady_clock;

  // `server` is the real server's display (":N"); `one_way` the time each byte is held back.
  SlowXLink(const std::string& server, std::chrono::microseconds one_way) : delay_(one_way) {
    if (server.size() < 2 || server[0] != ':') return;
    server_path_ = "/tmp/.X11-unix/X" + server.substr(1, server.find('.') - 1);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    for (int number = 200 + static_cast<int>(::getpid() % 600), tries = 0; tries < 200 && !ok(); ++tries, ++number) {
      claim(number);
    }
    if (ok()) thread_ = std::thread([this] { run(); });
  }
  ~SlowXLink() {
    if (thread_.joinable()) {
      stop_ = true;
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : listeners_) ::close(fd);
    for (Pair& pair : pairs_) pair.close();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  SlowXLink(const SlowXLink&) = delete;
  SlowXLink& operator=(const SlowXLink&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // One direction of one connection: what was read from `from` and waits to be written to `to`.
  struct Flow {
    int from = -1, to = -1;
    std::deque<Chunk> waiting;
    bool ended = false;  // `from` said end of stream
  };
  struct Pair {
    Flow up, down;  // client to server, server to client
    void close() {
      if (up.from >= 0) ::close(up.from);
      if (up.to >= 0) ::close(up.to);
      up.from = up.to = down.from = down.to = -1;
    }
  };

  static sockaddr_un address(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    return addr;
  }
  static socklen_t length(const std::string& path, bool abstract) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
  }
  static int listener(const std::string& path, bool abstract) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un addr = address(path, abstract);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length(path, abstract)) != 0 ||
        ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  void claim(int number) {
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) return;
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
    (void)!::write(fd, pid, 11);
    ::close(fd);
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    const int abstract = listener(path, true);
    const int file = abstract >= 0 ? listener(path, false) : -1;
    if (file < 0) {
      if (abstract >= 0) ::close(abstract);
      ::unlink(lock.c_str());
      return;
    }
    listeners_ = {abstract, file};
    lock_path_ = lock;
    socket_path_ = path;
    display_ = ":" + std::to_string(number);
  }

  void accept_from(int listening) {
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(server_path_, false);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&addr), length(server_path_, false)) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    Pair pair;
    pair.up = Flow{client, server, {}, false};
    pair.down = Flow{server, client, {}, false};
    pairs_.push_back(std::move(pair));
  }

  // Reads what `flow.from` has, to be written once it is due.
  void take(Flow& flow) {
    char buffer[65536];
    const ssize_t n = ::read(flow.from, buffer, sizeof buffer);
    if (n > 0) {
      flow.waiting.push_back(Chunk{Clock::now() + delay_, std::string(buffer, static_cast<size_t>(n))});
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      flow.ended = true;
    }
  }
  // Writes what is due, in order; false once the other end is gone.
  bool give(Flow& flow) {
    const auto now = Clock::now();
    while (!flow.waiting.empty() && flow.waiting.front().due <= now) {
      std::string& bytes = flow.waiting.front().bytes;
      const ssize_t n = ::send(flow.to, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      bytes.erase(0, static_cast<size_t>(n));
      if (!bytes.empty()) return true;
      flow.waiting.pop_front();
    }
    return true;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      for (Pair& pair : pairs_) {
        for (Flow* flow : {&pair.up, &pair.down}) {
          short events = flow->ended ? 0 : POLLIN;
          if (!flow->waiting.empty()) {
            next = std::min(next, flow->waiting.front().due);
            if (flow->waiting.front().due <= Clock::now()) fds.push_back({flow->to, POLLOUT, 0});
          }
          fds.push_back({flow->from, events, 0});
        }
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait)));
      for (size_t i = 1; i <= listeners_.size(); ++i)
        if (fds[i].revents & POLLIN) accept_from(fds[i].fd);
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        bool alive = true;
        for (Flow* flow : {&it->up, &it->down}) {
          if (!flow->ended) take(*flow);
          alive = give(*flow) && alive;
          if (flow->ended && flow->waiting.empty()) alive = false;
        }
        if (alive) {
          ++it;
        } else {
          it->close();
          it = pairs_.erase(it);
        }
      }
    }
  }

  std::chrono::microseconds delay_;
  std::string server_path_, lock_path_, socket_path_, display_;
  std::vector<int> listeners_;
  std::list<Pair> pairs_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mewlark::host::testing
