#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "mewlark/platform/process_signals_linux.h"
#include "mewlark/platform/process_table_linux.h"

namespace mewlark::platform {

namespace {

int signal_number(Signal signal) {
  switch (signal) {
    case Signal::HangUp: return SIGHUP;
    case Signal::Terminate: return SIGTERM;
    case Signal::Continue: return SIGCONT;
  }
  return SIGTERM;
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
  if (!check(pid) || pidfd_ended(held->fd)) return nullptr;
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
  const LinuxProcessTable table;
  auto held = hold_checked(pid, [&](Pid p) {
    auto entry = table.entry(p);
    return entry && (!parent || entry->parent_pid == *parent);
  });
  if (!held) return nullptr;
  std::vector<std::unique_ptr<Pidfd>> one;
  one.push_back(std::move(held));
  return std::make_shared<LinuxHeld>(std::move(one));
}

std::shared_ptr<HeldProcesses> LinuxProcessSignals::hold_group(Pid group) {
  if (group <= 1) return nullptr;
  const LinuxProcessTable table;
  auto pids = table.pids();
  if (!pids) return nullptr;
  std::vector<std::unique_ptr<Pidfd>> members;
  for (Pid pid : *pids) {
    if (pid <= 1) continue;
    if (auto held = hold_checked(pid, [&](Pid p) {
          auto groups = table.groups(p);
          return groups && groups->process_group == group;
        }))
      members.push_back(std::move(held));
  }
  if (members.empty()) return nullptr;
  return std::make_shared<LinuxHeld>(std::move(members));
}

std::shared_ptr<HeldProcesses> LinuxProcessSignals::hold_tree(Pid pid, std::optional<Pid> parent) {
  if (pid <= 1) return nullptr;
  const LinuxProcessTable table;
  auto root = hold_checked(pid, [&](Pid p) {
    const auto now = table.parent_of(p);
    return now && (!parent || *now == *parent);
  });
  if (!root) return nullptr;
  // Who is whose child, read once; each process found below the root is then held and checked
  // again through its hold, a parent before its children: its parent is still the held process
  // (a pid reused meanwhile has another parent, or the held parent has ended).
  std::multimap<Pid, Pid> children;
  if (auto pids = table.pids())
    for (Pid p : *pids)
      if (p > 1 && p != pid)
        if (auto up = table.parent_of(p)) children.emplace(*up, p);
  std::vector<std::unique_ptr<Pidfd>> held;
  std::vector<Pid> held_pids{pid};
  held.push_back(std::move(root));
  for (size_t i = 0; i < held_pids.size(); ++i) {
    const Pid up = held_pids[i];
    const int up_fd = held[i]->fd;
    const auto [first, last] = children.equal_range(up);
    for (auto it = first; it != last; ++it) {
      const Pid child = it->second;
      if (std::ranges::find(held_pids, child) != held_pids.end()) continue;
      if (auto one = hold_checked(child, [&](Pid p) { return table.parent_of(p) == up && !pidfd_ended(up_fd); })) {
        held.push_back(std::move(one));
        held_pids.push_back(child);
      }
    }
  }
  return std::make_shared<LinuxHeld>(std::move(held));
}

}  // namespace mewlark::platform

namespace mewlark {
platform::ProcessSignals& DefaultBackend<platform::ProcessSignals>::instance() {
  static platform::LinuxProcessSignals backend;
  return backend;
}
}  // namespace mewlark
