#pragma once
// Fixtures of the dispatcher and command tests: a thread-safe recording host (events and
// attention requests), an io_context on a background thread, and child processes run with
// exactly the given environment (the real relay and the harness).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/app/event_emitter.h"
#include "mewlark/base/json.h"

namespace mewlark::testing {

using namespace std::chrono_literals;

struct RecordedEvent {
  std::string window;  // empty: every window
  std::string event;
  Json payload;
};

// Records every event and attention request; waits are bounded so a fault fails, not hangs.
class RecordingHost final : public EventEmitter, public AttentionSurface {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    return record("", event, payload);
  }
  // A standing request is recorded as its event, and kept as standing until withdrawn.
  std::expected<void, std::string> emit_standing(std::string_view event, std::string_view key,
                                                 std::string_view payload) override {
    return record("", event, payload, key);
  }
  void withdraw_standing(std::string_view key) override {
    std::lock_guard lock(mutex_);
    std::erase(standing_, std::string(key));
  }
  // The keys of the requests standing now, in the order they were raised.
  std::vector<std::string> standing() const {
    std::lock_guard lock(mutex_);
    return standing_;
  }
  void show_main_without_activation(AttentionOutcome done) override {
    std::unique_lock lock(mutex_);
    attention_calls++;
    std::expected<void, AttentionFailure> outcome;
    if (attention_failure) outcome = std::unexpected(*attention_failure);
    if (defer_attention) {
      held_attention_.push_back([done = std::move(done), outcome] { done(outcome); });
      return;
    }
    lock.unlock();
    done(outcome);
  }
  // Tells the outcomes held back by `defer_attention`, as the desktop host does from its main
  // thread once the bar is shown (or could not be).
  void finish_attention() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_attention_);
    }
    for (auto& tell : held) tell();
  }

  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.event == name) out.push_back(e);
    return out;
  }
  // The first event of that name (from `skip` on) within the limit.
  std::optional<RecordedEvent> wait_for(std::string_view name, size_t skip = 0,
                                        std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_)
        if (e.event == name && seen++ == skip) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  int attention() const {
    std::lock_guard lock(mutex_);
    return attention_calls;
  }

  std::optional<std::string> fail_events_with;
  std::optional<AttentionFailure> attention_failure;
  bool defer_attention = false;

 private:
  std::expected<void, std::string> record(std::string_view window, std::string_view event, std::string_view payload,
                                          std::optional<std::string_view> standing_key = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (fail_events_with && event != "mewlark:sessions") return std::unexpected(*fail_events_with);
    if (standing_key) standing_.emplace_back(*standing_key);
    events_.push_back({std::string(window), std::string(event), parse_json(payload).value_or(Json())});
    cv_.notify_all();
    return {};
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> standing_;
  int attention_calls = 0;
  std::vector<std::function<void()>> held_attention_;
};

// An io_context served by one background thread for the life of the object.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A child process with its standard streams on pipes, run in a new session with exactly the
// given environment.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<std::string> strings;
      for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : strings) envp.push_back(s.data());
      envp.push_back(nullptr);
      std::vector<std::string> argv_s{program};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    err_reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(err_mutex_);
        err_text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Child() {
    if (pid_ > 0 && exit_code_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    close_stdin();
    if (err_reader_.joinable()) err_reader_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  void write(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_stdin() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }
  // The next line of standard output, without its line break.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything left on standard output, once the child has closed it.
  std::string read_rest(std::chrono::milliseconds limit = 10000ms) {
    std::string all = std::exchange(pending_, {});
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return all;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
    }
  }
  int wait() {
    if (exit_code_ >= 0 || pid_ <= 0) return exit_code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }
  void kill_now() {
    if (pid_ > 0 && exit_code_ < 0) ::kill(pid_, SIGKILL);
  }
  std::string err_text() {
    std::lock_guard lock(err_mutex_);
    return err_text_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int exit_code_ = -1;
  std::string pending_;
  std::thread err_reader_;
  std::mutex err_mutex_;
  std::string err_text_;
};

// A program built beside this test program's build folder (e.g. "bin/mewlark-hook").
inline std::string built_program(const std::string& relative) {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / relative)) return (dir / relative).string();
  }
  return relative;
}

}  // namespace mewlark::testing
