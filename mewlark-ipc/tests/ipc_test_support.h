#pragma once
// Shared pieces of the pipe tests: a private LOCALAPPDATA, a blocking raw client, a server
// running on a small thread pool, and a log capture.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "log_capture.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/server.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::ipc::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A temporary folder as LOCALAPPDATA, with USERNAME set, for the life of the fixture.
class PipeEnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mk-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    env_.set("LOCALAPPDATA", root_.string());
    env_.set("USERNAME", "Tester");
    pipe_name_ = pipe_name_for("0123456789ab4def");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  std::string pipe_name_;
};

using mewlark::testing::LogCapture;

// A blocking client on the raw socket, as a helper program would see it.
class RawClient {
 public:
  explicit RawClient(int fd = -1) : fd_(fd) {}
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  ~RawClient() { close(); }

  // Connects through the process's pipe backend, retrying while the server is not up yet.
  static std::optional<RawClient> connect(const std::string& pipe_name) {
    std::optional<RawClient> client;
    wait_until([&] {
      auto stream = platform::pipes().connect(pipe_name);
      if (!stream) return false;
      const int fd = stream->release();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      client.emplace(fd);
      return true;
    });
    return client;
  }

  bool valid() const { return fd_ >= 0; }
  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // The next line without its '\n'; nullopt on timeout or end of stream.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 3000ms) {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!fill(limit)) return std::nullopt;
    }
  }
  // True when the server closed the connection within the limit (unread lines are skipped).
  bool closed_by_peer(std::chrono::milliseconds limit = 3000ms) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// run_pipe_server on two threads (one with `one_thread`); stopped (and its socket removed) on
// destruction.
class ServerHarness {
 public:
  ServerHarness(std::string pipe_name, HookHandler handler, ServerOptions options = {}) {
    asio::co_spawn(strand_, run_pipe_server(std::move(pipe_name), std::move(handler), options),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { ended_ = true; }));
    const int threads = options.one_thread ? 1 : 2;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerHarness() { stop(); }

  asio::io_context& io() { return io_; }

  // Ends the server task and the pool; true when the task ended on its own after the stop.
  bool stop() {
    if (threads_.empty()) return ended_;
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    const bool ended = wait_until([this] { return ended_.load(); });
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return ended;
  }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::cancellation_signal stop_;
  std::atomic<bool> ended_{false};
  std::vector<std::thread> threads_;
};

}  // namespace mewlark::ipc::testing
