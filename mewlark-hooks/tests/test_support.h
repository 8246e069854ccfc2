#pragma once
// Running the real helper binaries with a chosen environment, and a scripted pipe server for
// them to talk to.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/base/env_fake.h"
#include "temp_dir.h"

namespace mewlark::hooks::testing {

namespace fs = std::filesystem;

using mewlark::testing::TempDir;

struct ProcessResult {
  int exit_code = -1;
  std::string out, err, tty;
  std::chrono::milliseconds elapsed{0};
  long max_rss_kib = 0;  // the child's peak resident memory
  // With `keep_pty`: the terminal's two ends, the caller's to close.
  int pty_master = -1, pty_slave = -1;
};

struct RunOptions {
  std::string stdin_text;
  bool pty = false;  // give the child a controlling terminal and capture what reaches it
  // With `pty`: a terminal whose output is stopped (Ctrl+S) and that nobody reads, its buffer
  // full as well: a write that waits for room waits for good.
  bool pty_stalled = false;
  // With `pty`: the terminal stays open once the child has ended (see ProcessResult).
  bool keep_pty = false;
  std::optional<fs::path> cwd;
  // A child still running after this long is killed (exit code 128 + SIGKILL).
  std::chrono::milliseconds limit{60000};
  // Runs in the child before exec (for example to change the user).
  std::function<void()> in_child;
};

inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A new terminal in raw mode, both ends closed on exec; false when none could be opened.
inline bool open_raw_pty(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return true;
}

// Runs the program in a new session (so it has no controlling terminal unless `pty` is set)
// with exactly the given environment.
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, RunOptions options = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  int master = -1, slave = -1;
  if (options.pty) {
    open_raw_pty(master, slave);
    if (options.pty_stalled) {
      ::tcflow(slave, TCOOFF);
      const int filler = ::open(::ttyname(slave), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      const std::string chunk(4096, 'x');
      while (::write(filler, chunk.data(), chunk.size()) > 0) {
      }
      ::close(filler);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (slave >= 0) ::ioctl(slave, TIOCSCTTY, 0);
    if (options.in_child) options.in_child();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> envp = c_strings(strings), argv = c_strings(argv_s);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], options.stdin_text.data(), options.stdin_text.size());
  ::close(in[1]);

  ProcessResult result;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n;
  };
  bool out_open = true, err_open = true, killed = false;
  const bool read_tty = master >= 0 && !options.pty_stalled;
  while (out_open || err_open) {
    if (!killed && std::chrono::steady_clock::now() - started > options.limit) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (read_tty) fds.push_back({master, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (const auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (p.fd == master) drain(master, result.tty);
      else if (p.fd == out[0] && drain(out[0], result.out) <= 0) out_open = false;
      else if (p.fd == err[0] && drain(err[0], result.err) <= 0) err_open = false;
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  result.max_rss_kib = usage.ru_maxrss;
  if (master >= 0 && !options.pty_stalled) {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0 && drain(master, result.tty) > 0) {
    }
  }
  if (master >= 0 && options.keep_pty) {
    result.pty_master = master;
    result.pty_slave = slave;
  } else if (master >= 0) {
    ::close(master);
    ::close(slave);
  }
  ::close(out[0]);
  ::close(err[0]);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The application's end of the pipe for one data folder: writes the nonce file and serves the
// socket the helpers derive, answering each request line through the handler.
class ScriptedServer {
 public:
  struct Action {
    std::optional<std::string> reply;  // written with a line break when present
  };
  using Handler = std::function<Action(const nlohmann::json& request)>;

  static constexpr const char* kNonce = "0123456789ab4def";
  static constexpr const char* kUser = "tester";

  // `extra_env`: more of the app's environment while it names and binds the pipe.
  ScriptedServer(const fs::path& local_app_data, Handler handler, bool listen = true,
                 const std::map<std::string, std::string>& extra_env = {})
      : handler_(std::move(handler)) {
    fs::create_directories(local_app_data / "Mewlark" / "runtime");
    std::FILE* f = std::fopen((local_app_data / "Mewlark" / "runtime" / "session.nonce").c_str(), "w");
    std::fputs(kNonce, f);
    std::fclose(f);
    if (!listen) return;
    FakeEnv env{{"LOCALAPPDATA", local_app_data.string()}, {"USERNAME", kUser}};
    for (const auto& [key, value] : extra_env) env.set(key, value);
    ScopedEnv scoped(env);
    auto listener = platform::system_pipes().listen(pipe_name_for(kNonce), 16);
    if (!listener) {
      listen_error_ = listener.error().text;
      return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The request lines received so far, after waiting (up to a few seconds) until at least
  // `at_least` have arrived: a helper can exit before this thread has read its last line.
  std::vector<nlohmann::json> requests(size_t at_least = 0) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= at_least; });
    return requests_;
  }
  bool listening() const { return listener_ != nullptr; }
  const std::string& listen_error() const { return listen_error_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto stream = listener_->accept();
      if (!stream) continue;
      handle(stream->native_handle());
    }
  }

  void handle(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    auto request = parse_json(line).value_or(nlohmann::json(line));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    Action action = handler_ ? handler_(request) : Action{};
    if (action.reply) {
      std::string framed = *action.reply + "\n";
      (void)!::write(fd, framed.data(), framed.size());
    }
  }

  Handler handler_;
  std::string listen_error_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> requests_;
};

#ifdef MEWLARK_HOOK_BIN
// The real relay with the folders of `dir` (LOCALAPPDATA and HOME), the payload on its standard
// input and the given variables added (an empty value still sets the variable).
inline ProcessResult run_relay(const TempDir& dir, const std::vector<std::string>& args, const nlohmann::json& payload,
                               const std::map<std::string, std::string>& extra_env, RunOptions options = {}) {
  std::map<std::string, std::string> env{{"LOCALAPPDATA", dir.path().string()},
                                         {"USERNAME", ScriptedServer::kUser},
                                         {"HOME", dir.path().string()},
                                         {"PATH", "/usr/bin:/bin"}};
  for (const auto& [k, v] : extra_env) env[k] = v;
  options.stdin_text = payload.dump();
  return run_process(MEWLARK_HOOK_BIN, args, env, options);
}
#endif

}  // namespace mewlark::hooks::testing
