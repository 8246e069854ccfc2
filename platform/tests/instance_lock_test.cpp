/*
 * Checks try_lock_instance between real processes, with the lock file in a folder named after the
 * test's pid. The result has three outcomes: an error, a value without a lock when someone else
 * holds it, and a value with one. A forked holder reports over a pipe before the parent tries the
 * lock, so the order of the two attempts is fixed.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mewlark/platform/instance_lock.h"

extern char** environ;

namespace mewlark::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mewlark-lock-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path lock_path() const { return dir_ / "app.lock"; }
  fs::path dir_;
};

// Another process holds the lock until it dies, however it dies; then the lock is free at once.
TEST_F(InstanceLockTest, HeldByAnotherProcessUntilItIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = try_lock_instance(lock_path());
    const char taken = lock && *lock ? 'y' : 'n';
    (void)::write(ready[1], &taken, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char taken = 0;
  // Blocks until the holder has made its attempt. The parent's write end is already closed, so a
  // holder that dies early gives end of file and a failed check, not a hang.
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(taken, 'y');

  auto refused = try_lock_instance(lock_path());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->has_value());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // waitpid has returned by now, so the holder is fully gone and its descriptors are closed.
  auto free_again = try_lock_instance(lock_path());
  ASSERT_TRUE(free_again) << free_again.error();
  EXPECT_TRUE(free_again->has_value());
}

// A program started while the lock is held (an agent, a terminal) does not keep it after the
// holder lets go.
TEST_F(InstanceLockTest, ProgramsStartedByTheHolderDoNotKeepIt) {
  auto held = try_lock_instance(lock_path());
  ASSERT_TRUE(held && held->has_value());
  pid_t child = -1;
  char sleep_arg[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  held->reset();
  // The sleep is still running during this attempt; it is killed and reaped before the checks,
  // which may leave the test early.
  auto taken = try_lock_instance(lock_path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(taken->has_value()) << "the started program kept the lock";
}

TEST_F(InstanceLockTest, MissingFolderIsAnError) {
  EXPECT_FALSE(try_lock_instance(dir_ / "missing" / "app.lock"));
}

}  // namespace
}  // namespace mewlark::platform
