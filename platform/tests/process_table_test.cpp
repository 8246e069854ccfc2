#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "mewlark/base/clock.h"
#include "mewlark/platform/process_table.h"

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
}

TEST(ProcessTable, OwnProcessAndMissingPid) {
  LinuxProcessTable table;
  EXPECT_EQ(table.own_pid(), static_cast<Pid>(::getpid()));
  EXPECT_EQ(table.own_executable_path(), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(table.entry(0x7ffffff0), std::nullopt);
  EXPECT_EQ(table.command_line(0x7ffffff0), std::nullopt);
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

}  // namespace
}  // namespace mewlark::platform
