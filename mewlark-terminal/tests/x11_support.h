#pragma once
// Real X11 peers for the display tests: xterm windows started as child processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mewlark/platform/windows.h"

extern char** environ;

namespace mewlark::terminal::testing {

inline bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Skips the test when no display or no xterm is at hand.
#define MK_REQUIRE_X11()                                                                   \
  do {                                                                                     \
    const char* display = std::getenv("DISPLAY");                                          \
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under xvfb-run)";          \
    if (!::mewlark::terminal::testing::have_program("xterm")) GTEST_SKIP() << "no xterm"; \
  } while (0)

// A child process, killed and reaped at the end of the test. With `own_group` it leads a process
// group of its own, and everything it started in it (a terminal's server, a bus it runs under)
// is killed with it.
class Child {
 public:
  explicit Child(std::vector<std::string> args, bool own_group = false) : own_group_(own_group) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawnp(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // True when the child exited by itself within the time.
  bool exits_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
};

// An xterm whose title is set from inside it by an OSC 0 sequence.
inline std::vector<std::string> xterm_with_title(const std::string& title) {
  return {"xterm", "-geometry", "60x10", "-e", "sh", "-c", "printf '\\033]0;" + title + "\\007'; sleep 60"};
}

// Polls until the predicate holds (at most `limit`, five seconds unless said).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Clicks, as a user would, at the fraction (fx, fy) of the window's width and height: xdotool
// moves the real pointer there and presses its button (the application itself never clicks).
inline bool click_window_at(int64_t window, double fx, double fy) {
  const std::string id = std::to_string(window);
  int width = 0, height = 0;
  if (FILE* out = ::popen(("xdotool getwindowgeometry --shell " + id).c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, out)) {
      std::sscanf(line, "WIDTH=%d", &width);
      std::sscanf(line, "HEIGHT=%d", &height);
    }
    ::pclose(out);
  }
  if (width <= 0 || height <= 0) return false;
  const std::string command = "xdotool mousemove --window " + id + " " + std::to_string(int(width * fx)) + " " +
                              std::to_string(int(height * fy)) + " click 1";
  return std::system(command.c_str()) == 0;
}

}  // namespace mewlark::terminal::testing
