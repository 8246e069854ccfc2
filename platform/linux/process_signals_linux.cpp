#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "mewlark/platform/process_signals.h"

namespace mewlark::platform {

namespace {

int signal_number(Signal signal) { return signal == Signal::HangUp ? SIGHUP : SIGTERM; }

// The parent and group /proc gives for the pid now; nullopt when it cannot be read.
struct StatFacts {
  Pid parent = 0;
  Pid group = 0;
};
std::optional<StatFacts> stat_facts(Pid pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::optional<std::string> text = std::string(buf, static_cast<size_t>(n));
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  unsigned long values[4] = {};  // state (skipped), ppid, pgrp, session
  size_t field = 0;
  size_t at = 0;
  while (field < 4 && at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (field > 0) std::from_chars(rest.data() + at, rest.data() + end, values[field]);
    ++field;
    at = end;
  }
  if (field < 4) return std::nullopt;
  return StatFacts{static_cast<Pid>(values[1]), static_cast<Pid>(values[2])};
}

bool pidfd_ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One process held by its pidfd.
struct Pidfd {
  int fd = -1;
  explicit Pidfd(int f) : fd(f) {}
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a pidfd on the pid, then checks through /proc that the process it holds passes `check`;
// the check counts only while the held process still runs (a pid reused after the open would
// show another process's facts, but the held one has ended by then).
template <class Check>
std::unique_ptr<Pidfd> hold_checked(Pid pid, Check check) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return nullptr;
  auto held = std::make_unique<Pidfd>(static_cast<int>(fd));
  auto facts = stat_facts(pid);
  if (!facts || !check(*facts) || pidfd_ended(held->fd)) return nullptr;
  return held;
}

class LinuxHeld final : public HeldProcesses {
 public:
  explicit LinuxHeld(std::vector<std::unique_ptr<Pidfd>> held) : held_(std::move(held)) {}
  bool signal(Signal signal) override {
    bool any = false;
    for (const auto& p : held_)
      any |= ::syscall(SYS_pidfd_send_signal, p->fd, signal_number(signal), nullptr, 0) == 0;
    return any;
  }
  bool ended() const override {
    return std::ranges::all_of(held_, [](const auto& p) { return pidfd_ended(p->fd); });
  }

 private:
  std::vector<std::unique_ptr<Pidfd>> held_;
};

}  // namespace

std::shared_ptr<HeldProcesses> LinuxProcessSignals::hold_process(Pid pid, std::optional<Pid> parent) {
  if (pid <= 1) return nullptr;
  auto held = hold_checked(pid, [&](const StatFacts& f) { return !parent || f.parent == *parent; });
  if (!held) return nullptr;
  std::vector<std::unique_ptr<Pidfd>> one;
  one.push_back(std::move(held));
  return std::make_shared<LinuxHeld>(std::move(one));
}

std::shared_ptr<HeldProcesses> LinuxProcessSignals::hold_group(Pid group) {
  if (group <= 1) return nullptr;
  DIR* dir = ::opendir("/proc");
  if (!dir) return nullptr;
  std::vector<std::unique_ptr<Pidfd>> members;
  while (dirent* d = ::readdir(dir)) {
    Pid pid = 0;
    const char* name = d->d_name;
    auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 1) continue;
    if (auto held = hold_checked(pid, [&](const StatFacts& f) { return f.group == group; }))
      members.push_back(std::move(held));
  }
  ::closedir(dir);
  if (members.empty()) return nullptr;
  return std::make_shared<LinuxHeld>(std::move(members));
}

}  // namespace mewlark::platform

namespace mewlark {
platform::ProcessSignals& DefaultBackend<platform::ProcessSignals>::instance() {
  static platform::LinuxProcessSignals backend;
  return backend;
}
}  // namespace mewlark
