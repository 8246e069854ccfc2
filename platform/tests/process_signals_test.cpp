// Signals reach the very process that was checked: a hold is taken before the check and the
// signal goes through it, so a process that ended in between is never confused with another.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mewlark/platform/process_signals_linux.h"

namespace mewlark::platform {
namespace {

// A child that sleeps in a process group of its own (or its parent's).
pid_t sleeper(bool own_group, pid_t group = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, group);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (own_group) ::setpgid(pid, group);
  return pid;
}

bool reaped_by_signal(pid_t pid, int signal) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST(LinuxProcessSignals, AProcessIsHeldOnlyAsCheckedAndASignalNeverOutlivesIt) {
  LinuxProcessSignals signals;
  const pid_t child = sleeper(false);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(signals.hold_process(static_cast<Pid>(child), static_cast<Pid>(child) + 1))
      << "another parent is not the process that was checked";
  EXPECT_FALSE(signals.hold_process(1, std::nullopt));
  EXPECT_FALSE(signals.hold_group(1));
  auto held = signals.hold_process(static_cast<Pid>(child), static_cast<Pid>(::getpid()));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->ended());
  ASSERT_TRUE(held->signal(Signal::Terminate));
  EXPECT_TRUE(reaped_by_signal(child, SIGTERM));
  EXPECT_TRUE(held->ended());
  // Gone: whatever runs under that pid later, the hold reaches nothing.
  EXPECT_FALSE(held->signal(Signal::Terminate));
}

TEST(LinuxProcessSignals, AGroupIsHeldAsItsMembersAndOnlyThem) {
  LinuxProcessSignals signals;
  const pid_t leader = sleeper(true);
  const pid_t member = sleeper(true, leader);
  const pid_t outsider = sleeper(true);
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  ASSERT_GT(outsider, 0);
  auto group = signals.hold_group(static_cast<Pid>(leader));
  ASSERT_TRUE(group);
  ASSERT_TRUE(group->signal(Signal::HangUp));
  EXPECT_TRUE(reaped_by_signal(leader, SIGHUP));
  EXPECT_TRUE(reaped_by_signal(member, SIGHUP));
  EXPECT_TRUE(group->ended());
  int status = 0;
  EXPECT_EQ(::waitpid(outsider, &status, WNOHANG), 0) << "a process outside the group was signalled";
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, &status, 0);
  EXPECT_FALSE(signals.hold_group(static_cast<Pid>(leader))) << "an empty group holds nothing";
}

// A process and those below it, in whatever group they run; not its parent, not a sibling in its
// own group, not what it left behind.
TEST(LinuxProcessSignals, ATreeIsHeldAsTheProcessAndThoseBelowItOnly) {
  LinuxProcessSignals signals;
  // root (a group of its own) runs `sleep` in its group and `setsid sleep` in a session of its own.
  const pid_t root = ::fork();
  if (root == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (::fork() == 0) {
      ::setsid();
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(root, 0);
  ::setpgid(root, root);
  const pid_t sibling = sleeper(true, root);  // in the root's group, not below it
  ASSERT_GT(sibling, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both children started
  EXPECT_FALSE(signals.hold_tree(static_cast<Pid>(root), static_cast<Pid>(root) + 1)) << "another parent";
  EXPECT_FALSE(signals.hold_tree(1, std::nullopt));
  auto tree = signals.hold_tree(static_cast<Pid>(root), static_cast<Pid>(::getpid()));
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->signal(Signal::Terminate));
  EXPECT_TRUE(reaped_by_signal(root, SIGTERM));
  // Its children, reparented once it ended, have ended too.
  for (int i = 0; i < 100 && !tree->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(tree->ended()) << "a process below the root still runs";
  int status = 0;
  EXPECT_EQ(::waitpid(sibling, &status, WNOHANG), 0) << "a process beside the root was signalled";
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, &status, 0);
}

}  // namespace
}  // namespace mewlark::platform
