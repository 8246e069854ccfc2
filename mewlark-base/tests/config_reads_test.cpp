// What a rewrite of someone else's JSON may keep, and how a configuration file is read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"

namespace mewlark {
namespace {

namespace fs = std::filesystem;

TEST(JsonNumbers, OnlyNumbersThatWriteBackAsTheSameValuePass) {
  struct Case {
    const char* number;
    bool exact;
  };
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {"-0.0", true},
      {"1.10", true},
      {"1e2", true},
      {"1E+2", true},
      {"0.1", true},
      {"0.30000000000000004", true},
      {"1.5e300", true},
      {"2.5e-7", true},
      {"12345678901234567890", true},   // fits 64 bits unsigned
      {"-9223372036854775808", true},   // fits 64 bits signed
      {"18446744073709551616", false},  // one past 64 bits
      {"-9223372036854775809", false},
      {"123456789012345678901234567890", false},
      {"0.12345678901234567890123", false},
      {"1e-400", false},  // would be written as 0.0 (1e400 does not parse at all)
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"a":[true,"1e400",)") + c.number + "]}";
    ASSERT_TRUE(parse_json(text)) << text;
    std::optional<std::string> found = first_inexact_number(text);
    EXPECT_EQ(!found.has_value(), c.exact) << c.number;
    if (found) { EXPECT_EQ(*found, c.number); }
  }
  EXPECT_EQ(first_inexact_number("[1, 1e-999, 123456789012345678901234567890]"), "1e-999");
  EXPECT_FALSE(parse_json("[1e400]"));
}

class ConfigRead : public ::testing::Test {
 protected:
  ConfigRead() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("mewlark-config-read-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~ConfigRead() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ConfigRead, RegularFilesUpToTheLimitOnly) {
  const fs::path file = dir_ / "settings.json";
  std::ofstream(file, std::ios::binary) << std::string(1024, 'x');
  EXPECT_EQ(read_regular_file(file, 1024), std::string(1024, 'x'));
  auto over = read_regular_file(file, 1023);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "larger than the 1023 byte limit (1024 bytes)");

  std::ofstream(file, std::ios::binary | std::ios::app) << std::string(2 * 1024 * 1024, 'y');
  auto mib = read_regular_file(file, 2 * 1024 * 1024);
  ASSERT_FALSE(mib);
  EXPECT_EQ(mib.error(), "larger than the 2 MiB limit (2098176 bytes)");

  auto folder = read_regular_file(dir_, 1024);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "not a regular file");
  auto missing = read_regular_file(dir_ / "missing", 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A FIFO nobody writes to would block a plain open or read for ever.
TEST_F(ConfigRead, FifoIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "hooks.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(30);  // a hang ends the test run instead of stalling it
  auto read = read_regular_file(fifo, 1024);
  ::alarm(0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "not a regular file");
}

// A write that was cut off (a crash, a kill, a full disk) leaves "<name>.tmp-<nonce>" beside
// the file. The next write of that file removes such leftovers of its own, and only those: a
// temporary file another writer holds locked right now, one written to a moment ago, a link, a
// file of another user or of another name all stay.
TEST_F(ConfigRead, NextWriteRemovesStaleTemporaryFilesOfItsOwnOnly) {
  const fs::path target = dir_ / "settings.json";
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto make = [&](const std::string& name, bool stale) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(2 * 1024 * 1024, '{');
    if (stale) {
      const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0},
                                 {std::chrono::system_clock::to_time_t(old), 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    return path;
  };
  struct Case {
    std::string name;
    bool stale;
    bool removed;
  };
  const Case cases[] = {
      {"settings.json.tmp-0123456789abcdef", true, true},
      {"settings.json.tmp-fedcba9876543210", true, true},
      {"settings.json.tmp-00112233445566aa", false, false},   // written to a moment ago
      {"settings.json.tmp-0123456789ABCDEF", true, false},    // not our name shape
      {"settings.json.tmp-0123456789abcde", true, false},
      {"settings.json.tmp-0123456789abcdef.bak", true, false},
      {"other.json.tmp-0123456789abcdef", true, false},       // another file's
      {"settings.json.tmp-1111111111111111", true, false},    // locked by a writer (below)
      {"settings.json.tmp-2222222222222222", true, false},    // another user's (below)
  };
  for (const Case& c : cases) make(c.name, c.stale);
  ASSERT_EQ(::chown((dir_ / "settings.json.tmp-2222222222222222").c_str(), 65534, 65534), 0);
  // A link of our shape is not followed, and its target stays.
  const fs::path elsewhere = make("elsewhere", true);
  fs::create_symlink(elsewhere, dir_ / "settings.json.tmp-3333333333333333");

  // Another process holds one of them locked, as a writer does until its rename.
  const fs::path locked = dir_ / "settings.json.tmp-1111111111111111";
  const fs::path ready = dir_ / "locked";
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // A group of its own, so that the cleanup ends the shell and its sleep too: a sleep left
    // behind holds the test's output open for its whole minute.
    ::setpgid(0, 0);
    ::execlp("flock", "flock", "--exclusive", locked.c_str(), "sh", "-c", ("touch '" + ready.string() + "'; sleep 60").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(holder, holder);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(ready));

  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json.tmp-3333333333333333"));
  EXPECT_TRUE(fs::exists(elsewhere));
  // The write's own temporary file is gone too.
  size_t ours = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("settings.json.tmp-")) ++ours;
  }
  EXPECT_EQ(ours, 7u);
}

}  // namespace
}  // namespace mewlark
