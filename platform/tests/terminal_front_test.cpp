// Who is in front of a real terminal, read from /proc: the foreground group of a pseudo-terminal
// as its session moves it, every member of that group (not only its leader), and whether they
// were stopped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mewlark/platform/process_table_linux.h"
#include "mewlark/platform/terminal_front.h"

namespace mewlark::platform {
namespace {

std::vector<Pid> pids_of(const TerminalFront& front) {
  std::vector<Pid> out;
  for (const auto& m : front.members) out.push_back(m.pid);
  return out;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A session on a pseudo-terminal of its own: its leader (in front at first, with a second process
// in its group) and a job in a group of its own, which the leader brings to the front when told.
class TerminalSession {
 public:
  TerminalSession() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    device_ = ::ptsname(master_);
    int command[2], ready[2];
    if (::pipe(command) != 0 || ::pipe(ready) != 0) return;
    leader_ = ::fork();
    if (leader_ == 0) {
      // Only calls that are safe after fork from here on.
      ::close(command[1]);
      ::close(ready[0]);
      ::setsid();
      const int tty = ::open(device_.c_str(), O_RDWR);  // becomes the controlling terminal
      ::signal(SIGTTOU, SIG_IGN);
      const pid_t fellow = ::fork();  // stays in the leader's group
      if (fellow == 0) {
        for (;;) ::pause();
      }
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
      }
      ::setpgid(job, job);
      const pid_t pids[2] = {fellow, job};
      (void)!::write(ready[1], pids, sizeof pids);
      char c = 0;
      while (::read(command[0], &c, 1) == 1) {
        ::tcsetpgrp(tty, c == 'j' ? job : ::getpgrp());
        (void)!::write(ready[1], &c, 1);
      }
      ::kill(fellow, SIGKILL);
      ::kill(job, SIGKILL);
      ::_exit(0);
    }
    ::close(command[0]);
    ::close(ready[1]);
    command_ = command[1];
    ready_ = ready[0];
    pid_t pids[2] = {0, 0};
    if (::read(ready_, pids, sizeof pids) == sizeof pids) {
      fellow_ = static_cast<Pid>(pids[0]);
      job_ = static_cast<Pid>(pids[1]);
    }
  }
  ~TerminalSession() {
    if (command_ >= 0) ::close(command_);
    if (job_) ::kill(static_cast<pid_t>(job_), SIGKILL);
    if (fellow_) ::kill(static_cast<pid_t>(fellow_), SIGKILL);
    if (leader_ > 0) {
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
    if (master_ >= 0) ::close(master_);
  }
  // Brings the job ('j') or the leader's own group ('l') to the front.
  bool front(char who) {
    char c = who;
    return ::write(command_, &c, 1) == 1 && ::read(ready_, &c, 1) == 1;
  }
  Pid leader() const { return static_cast<Pid>(leader_); }
  Pid fellow() const { return fellow_; }
  Pid job() const { return job_; }
  const std::string& device() const { return device_; }

 private:
  int master_ = -1, command_ = -1, ready_ = -1;
  pid_t leader_ = -1;
  Pid fellow_ = 0, job_ = 0;
  std::string device_;
};

TEST(TerminalFront, TheForegroundGroupAndEveryMemberOfItAreReadAsTheTerminalHasThemNow) {
  TerminalSession session;
  ASSERT_GT(session.job(), 0u);
  LinuxProcessTable table;

  // The leader's group is in front: the leader and the process that shares its group.
  auto front = terminal_front(table, session.job());
  ASSERT_TRUE(front) << front.error();
  EXPECT_EQ(front->group, session.leader());
  EXPECT_EQ(front->terminal, session.device());
  EXPECT_EQ(pids_of(*front), (std::vector<Pid>{session.leader(), session.fellow()}));
  ASSERT_TRUE(front->member(session.fellow()));
  EXPECT_EQ(front->member(session.fellow())->parent_pid, session.leader());
  EXPECT_TRUE(front->member(session.fellow())->own);

  // The job comes to the front: read from any process on the terminal, the leader's included.
  ASSERT_TRUE(session.front('j'));
  front = terminal_front(table, session.leader());
  ASSERT_TRUE(front) << front.error();
  EXPECT_EQ(front->group, session.job());
  EXPECT_EQ(pids_of(*front), std::vector<Pid>{session.job()});
  EXPECT_FALSE(front->members.front().stopped);

  // Stopped, it stays in front but reads nothing.
  ::kill(static_cast<pid_t>(session.job()), SIGSTOP);
  EXPECT_TRUE(eventually([&] {
    front = terminal_front(table, session.leader());
    return front && !front->members.empty() && front->members.front().stopped;
  }));
  ::kill(static_cast<pid_t>(session.job()), SIGCONT);

  // No terminal, or no process: the reason.
  EXPECT_FALSE(terminal_front(table, 0x7ffffff0));
  const pid_t detached = ::fork();
  if (detached == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  ASSERT_TRUE(eventually([&] { return table.groups(static_cast<Pid>(detached))->process_group == static_cast<Pid>(detached); }));
  auto none = terminal_front(table, static_cast<Pid>(detached));
  ::kill(detached, SIGKILL);
  ::waitpid(detached, nullptr, 0);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("has no terminal"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace mewlark::platform
