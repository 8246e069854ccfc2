#pragma once
// Headless Wayland compositors with real terminals in them, for the tests of the compositor
// routes. Each desktop gets a private runtime folder (and, where the compositor needs one, a
// private session bus); every program started is ended with its process group when the desktop
// goes. sway refuses to run as root: run_as_compositor_user.sh runs these tests as an ordinary
// user.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mewlark/platform/child_process.h"
#include "mewlark/platform/native_windows.h"

extern char** environ;

namespace mewlark::terminal::testing {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline bool process_alive(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended and reaped
  return ::kill(pid, 0) == 0;
}

class HeadlessDesktop {
 public:
  HeadlessDesktop() {
    char dir[] = "/tmp/mk-wl-XXXXXX";
    dir_ = ::mkdtemp(dir);
    ::chmod(dir_.c_str(), 0700);
    env_["XDG_RUNTIME_DIR"] = dir_;
    env_["HOME"] = dir_;
    env_["XDG_CONFIG_HOME"] = dir_ + "/config";
    env_["XDG_CACHE_HOME"] = dir_ + "/cache";
  }
  ~HeadlessDesktop() {
    // Clients first, the compositor and the bus last.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) end_group(*it);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HeadlessDesktop(const HeadlessDesktop&) = delete;
  HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

  const std::string& dir() const { return dir_; }
  std::map<std::string, std::string>& env() { return env_; }
  std::string env_value(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
  }

  // Starts a program in its own process group with the desktop's environment; its output goes to
  // `<log>.log` in the runtime folder.
  pid_t start(const std::string& log, std::vector<std::string> argv) {
    std::vector<std::string> env_text;
    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    merged.erase("DISPLAY");
    merged.erase("WAYLAND_DISPLAY");
    merged.erase("SWAYSOCK");
    merged.erase("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [k, v] : env_) merged[k] = v;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = dir_ + "/" + log + ".log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return 0;
    started_.push_back(pid);
    return pid;
  }

  std::string log_tail(const std::string& log) const {
    std::ifstream in(dir_ + "/" + log + ".log");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

  // A private session bus; its address goes into the environment of what starts after it.
  bool start_bus() {
    const std::string socket = dir_ + "/bus";
    if (!start("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}))
      return false;
    if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) return false;
    env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket;
    return true;
  }

  // The first file in the runtime folder whose name starts with `prefix` and does not end in
  // `.lock`, waited for.
  std::optional<std::string> wait_for_file(const std::string& prefix, std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    wait_until(
        [&] {
          for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && !name.ends_with(".lock")) {
              found = name;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Reads a small file a test program wrote (its pid, its environment).
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    if (!wait_until([&] { return !process_alive(pid); }, std::chrono::seconds(3))) ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::kill(-pid, SIGKILL);  // whatever the program left in its group
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> started_;
};

// A program's full path, or none when it is not installed.
inline std::optional<std::string> installed(const std::string& program) { return platform::find_program(program); }

// The session's window among the route's windows, picked as the terminal layer picks it.
inline std::expected<platform::SessionWindow, std::string> session_window(platform::NativeWindows& route,
                                                                          const platform::WindowQuery& query) {
  auto windows = route.list();
  if (!windows) return std::unexpected(windows.error());
  return platform::pick_session_window(*windows, query);
}

}  // namespace mewlark::terminal::testing
