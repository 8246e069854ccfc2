#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mewlark/base/clock.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/platform/process_table_linux.h"
#include "mewlark/base/clock_system.h"

extern char** environ;

namespace mewlark::platform {
namespace {

namespace fs = std::filesystem;

// A renamed copy of `sleep` stands in for an agent process with a known environment.
class RealChild : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mk-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    exe_ = dir_ / "fake-agent";
    fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
    std::string arg0 = exe_.string(), arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    std::string var = "MEWLARK_PROBE=probe value", path = "PATH=/usr/bin";
    char* envp[] = {var.data(), path.data(), nullptr};
    started_ms_ = SystemClock().now_unix_ms();
    ASSERT_EQ(posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv, envp), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  fs::path dir_, exe_;
  pid_t pid_ = -1;
  int64_t started_ms_ = 0;
};

TEST_F(RealChild, ReadsTheChildFromProc) {
  LinuxProcessTable table;
  const Pid pid = static_cast<Pid>(pid_);
  // The exec may still be in flight (the executable link changes before the new arguments and
  // environment are in place): wait until both are the new program's.
  std::optional<ProcessEntry> e;
  for (int i = 0; i < 400; ++i) {
    e = table.entry(pid);
    auto args = table.command_line(pid);
    if (e && e->name == "fake-agent" && args && args->size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "fake-agent");
  EXPECT_EQ(e->parent_pid, static_cast<Pid>(::getpid()));

  auto start = table.start_time_ms(pid);
  ASSERT_TRUE(start);
  // Kernel start times have clock-tick and boot-time rounding: allow a couple of seconds.
  EXPECT_NEAR(static_cast<double>(*start), static_cast<double>(started_ms_), 2500.0);
  EXPECT_LT(*table.cpu_time_ms(pid), 1000u);
  EXPECT_EQ(*table.command_line(pid), (std::vector<std::string>{exe_.string(), "30"}));
  EXPECT_EQ(table.environment_variable(pid, "MEWLARK_PROBE"), "probe value");
  EXPECT_EQ(table.environment_variable(pid, "MEWLARK"), std::nullopt);
  EXPECT_EQ(table.executable_path(pid), exe_.string());

  bool listed = false;
  for (const auto& row : table.snapshot()) listed |= row.pid == pid && row.name == "fake-agent";
  EXPECT_TRUE(listed);
  // The id listing, which reads nothing of any process, names the child and this test too.
  const auto ids = table.pids();
  ASSERT_TRUE(ids);
  EXPECT_NE(std::find(ids->begin(), ids->end(), pid), ids->end());
  EXPECT_NE(std::find(ids->begin(), ids->end(), table.own_pid()), ids->end());
}

// A watch stays quiet while its process runs, reports the end once it has exited (before and after
// it is reaped), alone or looked at with others, and cannot be taken on a pid that names no
// process.
TEST_F(RealChild, WatchTellsWhenTheProcessHasEnded) {
  LinuxProcessTable table;
  auto watch = table.watch(static_cast<Pid>(pid_));
  auto own = table.watch(table.own_pid());
  ASSERT_TRUE(watch && own);
  const ProcessWatch* both[] = {own.get(), watch.get()};
  EXPECT_FALSE(watch->ended());
  EXPECT_FALSE(any_ended(both));
  ::kill(pid_, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_TRUE(watch->ended());
  EXPECT_TRUE(any_ended(both));
  EXPECT_FALSE(own->ended());
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(watch->ended());
  EXPECT_EQ(table.watch(0x7ffffff0), nullptr);
}

// A pid names the process recorded under it only while its start time and program stay: read
// through the real /proc, a shell is no longer itself once it has exec'd another program, a record
// with another start time stands for a process that held the pid before, and an ended one is gone.
TEST(ProcessTable, ARecordedProcessIsKnownByItsStartTimeAndProgram) {
  const fs::path go = fs::temp_directory_path() / ("mk-exec-" + std::to_string(::getpid()));
  fs::remove(go);
  std::string sh = "/bin/sh", c = "-c", script = "while [ ! -e " + go.string() + " ]; do sleep 0.02; done; exec sleep 30";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  LinuxProcessTable table;
  const Pid pid = static_cast<Pid>(child);
  std::optional<ProcessIdentity> shell;
  for (int i = 0; i < 400 && !(shell && shell->program != table.own_executable_path()); ++i) {
    shell = process_identity(table, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(shell && shell->start_ms);
  EXPECT_EQ(process_identity_mismatch(table, *shell), std::nullopt);

  ProcessIdentity earlier = *shell;
  *earlier.start_ms -= 5'000;
  EXPECT_EQ(process_identity_mismatch(table, earlier), "process " + std::to_string(pid) + " is another process now (its pid was reused)");

  std::ofstream(go).put('\n');
  std::optional<std::string> after_exec;
  for (int i = 0; i < 400 && !after_exec; ++i) {
    after_exec = process_identity_mismatch(table, *shell);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(after_exec);
  EXPECT_TRUE(after_exec->starts_with("process " + std::to_string(pid) + " now runs ")) << *after_exec;
  EXPECT_NE(after_exec->find("sleep"), std::string::npos) << *after_exec;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove(go);
  EXPECT_EQ(process_identity_mismatch(table, *shell), "process " + std::to_string(pid) + " has ended");
}

TEST(ProcessTable, OwnProcessAndMissingPid) {
  LinuxProcessTable table;
  EXPECT_EQ(table.own_pid(), static_cast<Pid>(::getpid()));
  EXPECT_EQ(table.own_executable_path(), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(table.entry(0x7ffffff0), std::nullopt);
  EXPECT_EQ(table.command_line(0x7ffffff0), std::nullopt);
  EXPECT_EQ(table.own_real_uid(), ::getuid());
  EXPECT_EQ(table.real_uid(table.own_pid()), ::getuid());
  EXPECT_TRUE(table.is_own_process(table.own_pid()));
  EXPECT_EQ(table.real_uid(0x7ffffff0), std::nullopt);
  EXPECT_FALSE(table.is_own_process(0x7ffffff0));
}

// The account a process runs for is its real uid: a process of another account is not ours even
// while it acts for us (set-user-id), and ours stays ours while it acts for another.
TEST(ProcessTable, RealUidTellsTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process for another account needs root";
  constexpr uid_t kNobody = 65534;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Real uid nobody, effective uid root.
    if (::setresuid(kNobody, 0, 0) != 0) ::_exit(126);
    ::close(ready[0]);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  LinuxProcessTable table;
  EXPECT_EQ(table.real_uid(static_cast<Pid>(child)), kNobody);
  EXPECT_FALSE(table.is_own_process(static_cast<Pid>(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Two busy processes on one processor each wait for it while the other runs; a stopped one
// waits for nothing, however long the machine is loaded.
TEST(ProcessTable, RunQueueWaitGrowsForAStarvedProcessAndNotForAStoppedOne) {
  cpu_set_t allowed, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  auto busy = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)::sched_setaffinity(0, sizeof one, &one);
      volatile uint64_t n = 0;
      for (;;) n = n + 1u;
    }
    return child;
  };
  const pid_t first = busy(), second = busy(), stopped = busy();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(stopped, 0);
  ::kill(stopped, SIGSTOP);
  LinuxProcessTable table;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto first_before = table.run_queue_wait_ms(static_cast<Pid>(first));
  const auto stopped_before = table.run_queue_wait_ms(static_cast<Pid>(stopped));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto first_after = table.run_queue_wait_ms(static_cast<Pid>(first));
  const auto stopped_after = table.run_queue_wait_ms(static_cast<Pid>(stopped));
  for (const pid_t child : {first, second, stopped}) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(first_before && first_after && stopped_before && stopped_after);
  EXPECT_GE(*first_after - *first_before, 100u) << "sharing one processor, it waited for it";
  EXPECT_EQ(*stopped_after, *stopped_before);
  EXPECT_FALSE(table.run_queue_wait_ms(0x7ffffff0));
}

// Kernel threads are told apart by their flags, not their names: their executable link cannot be
// read, and a program may call itself anything. Where the kernel's threads are hidden (a process
// namespace of its own) only the own process is checked.
TEST(ProcessTable, KernelThreadsAreMarked) {
  LinuxProcessTable table;
  auto own = table.entry(table.own_pid());
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->kernel_thread);
  std::optional<ProcessEntry> kthreadd;
  for (Pid pid : table.pids().value_or(std::vector<Pid>{}))
    if (auto e = table.entry(pid); e && e->parent_pid == 0 && e->name == "kthreadd") kthreadd = e;
  if (!kthreadd) GTEST_SKIP() << "no kernel threads in this process namespace";
  EXPECT_TRUE(kthreadd->kernel_thread);
}

// The mark moves when a process is started, and only then can a list read without it be trusted.
TEST(ProcessTable, CreationMarkMovesWhenAProcessStarts) {
  LinuxProcessTable table;
  const auto before = table.creation_mark();
  ASSERT_TRUE(before);
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(child, nullptr, 0);
  const auto after = table.creation_mark();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
}

TEST(ProcessTable, FakeServesScriptedRowsThroughTheBackend) {
  FakeProcessTable fake;
  fake.add({.pid = 10, .parent_pid = 1, .name = "WindowsTerminal.exe", .start_time_ms = 5});
  fake.add({.pid = 11, .parent_pid = 10, .name = "claude.exe", .environment = {{"WT_SESSION", "x"}}});
  ScopedProcessTable scope(fake);
  EXPECT_EQ(process_table().entry(11)->parent_pid, 10u);
  EXPECT_EQ(process_table().environment_variable(11, "WT_SESSION"), "x");
  EXPECT_EQ(process_table().start_time_ms(10), 5);
  EXPECT_EQ(process_table().snapshot().size(), 2u);
}

// A fake row that is replaced, removed or handed out for change may stand for another process.
TEST(ProcessTable, FakeWatchEndsWhenItsRowChanges) {
  auto fake = std::make_unique<FakeProcessTable>();
  fake->add({.pid = 10, .name = "a.exe"});
  fake->add({.pid = 11, .name = "b.exe"});
  fake->add({.pid = 12, .name = "c.exe"});
  auto replaced = fake->watch(10), removed = fake->watch(11), edited = fake->watch(12);
  EXPECT_EQ(fake->watch(99), nullptr);
  ASSERT_TRUE(replaced && removed && edited);
  EXPECT_FALSE(replaced->ended());
  fake->add({.pid = 10, .name = "other.exe"});
  fake->remove(11);
  fake->row(12)->name = "d.exe";
  EXPECT_TRUE(replaced->ended());
  EXPECT_TRUE(removed->ended());
  EXPECT_TRUE(edited->ended());
  auto fresh = fake->watch(12);
  EXPECT_FALSE(fresh->ended());
  fake.reset();
  EXPECT_TRUE(fresh->ended());
}

}  // namespace
}  // namespace mewlark::platform
