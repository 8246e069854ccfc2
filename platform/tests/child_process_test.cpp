/*
 * Runs small shell scripts as real children through LinuxChildProcess and compares what comes
 * back, or what the child left in files, with what the script did; the last tests put a fake in
 * the place of child_process() and check what it records. Captured cases mostly go through sh(),
 * which adds a time limit. Foreground and detached cases work in a temporary folder that
 * ChildFolder makes and removes per test. The foreground test also points this process's own
 * descriptors 0 to 2 at files there, since such a child shares them, and counts interrupts in a
 * global that its signal handler can reach.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/child_process_fake.h"
#include "mewlark/platform/child_process_linux.h"
#include "mewlark/base/env_system.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::platform {
namespace {

// The default limit of ten seconds turns a child that hangs into a failed expectation instead of a
// stalled test run.
std::expected<ChildResult, ChildError> sh(const std::string& script, bool capture = true,
                                          std::vector<std::pair<std::string, std::string>> env = {},
                                          std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10)) {
  ChildSpec spec{"/bin/sh", {"-c", script}, std::move(env), capture};
  return LinuxChildProcess().run(spec, {limit, std::chrono::milliseconds(5)});
}

TEST(ChildProcessTest, CapturesBothStreamsBeyondAPipeBufferWithTheExitCode) {
  LinuxChildProcess children;
  // Both amounts exceed the 64 KiB a Linux pipe holds by default, so both pipes must be drained
  // side by side. Reading stdout to its end first would deadlock: the shell keeps it open while
  // its second head blocks on a full stderr pipe.
  ChildSpec spec{"/bin/sh", {"-c", "head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2; exit 3"}, {}, true, true};
  auto result = children.run(spec, {});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->exit_code, 3u);
  EXPECT_EQ(result->stdout_bytes.size(), 200000u);
  EXPECT_EQ(result->stderr_bytes.size(), 100000u);
}

TEST(ChildProcessTest, UncapturedErrorStreamStaysEmpty) {
  LinuxChildProcess children;
  ChildSpec spec{"/bin/sh", {"-c", "echo out; echo err >&2"}, {}, true, false};
  auto result = children.run(spec, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes, "out\n");
  EXPECT_EQ(result->stderr_bytes, "");
}

TEST(LinuxChildProcess, OutputExitCodesAndEnvironment) {
  // Far more than a pipe holds: the output is read while the child runs.
  auto big = sh("head -c 300000 /dev/zero | tr '\\0' x; exit 3");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->exit_code, 3u);
  EXPECT_EQ(big->stdout_bytes.size(), 300000u);

  auto env = sh("printf %s \"$MK_CHILD_VAR\"", true, {{"MK_CHILD_VAR", "v1"}});
  // printf adds no newline, so the captured bytes are the value alone.
  EXPECT_EQ(env->stdout_bytes, "v1");
  EXPECT_EQ(sh("echo hidden", false)->stdout_bytes, "");
  // $$ is the shell's own pid. A child ended by a signal reports 128 plus the signal number, here
  // 137.
  EXPECT_EQ(sh("kill -9 $$")->exit_code, 128u + 9u);
}

TEST(LinuxChildProcess, ChildrenSeeTheOverridesOfTheEnvironment) {
  // The process environment itself is left alone: the child gets the overrides from our map.
  ASSERT_EQ(::getenv("MK_CHILD_ADDED"), nullptr);
  // HOME has to be set in this process, or its absence in the child would say nothing about the
  // override.
  ASSERT_NE(::getenv("HOME"), nullptr);
  SystemEnv env;
  ScopedEnv scoped(env);
  env.set_override("MK_CHILD_ADDED", "added");
  env.set_override("HOME", std::nullopt);
  // This name is overridden here and also set in the child's spec below; the expected text shows
  // that the spec wins.
  env.set_override("MK_CHILD_SPEC", "override");
  // ${HOME-absent}, without a colon, gives "absent" only when HOME is unset and not when it is
  // empty, so a nullopt override must remove the variable.
  auto seen = sh("printf '%s|%s|%s' \"$MK_CHILD_ADDED\" \"${HOME-absent}\" \"$MK_CHILD_SPEC\"", true,
                 {{"MK_CHILD_SPEC", "spec"}});
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->stdout_bytes, "added|absent|spec");
  EXPECT_EQ(::getenv("MK_CHILD_ADDED"), nullptr);
}

TEST(LinuxChildProcess, StartFailuresAndTimeLimit) {
  // Two empty entries and a folder that does not exist: the search has to get past all of them and
  // still end in NotFound.
  FakeEnv env{{"PATH", "::/nonexistent"}};
  ScopedEnv scoped(env);
  auto missing = LinuxChildProcess().run({"mk-no-such-program", {}, {}, false}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChildError::Kind::NotFound);

  const auto started = std::chrono::steady_clock::now();
  // The grandchild holds the pipe open; the whole group goes at the limit.
  auto hung = sh("sleep 30 & sleep 30", true, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ChildError::Kind::TimedOut);
  // Far below the 30 seconds of the sleeps: killing only the shell and then waiting for the pipe
  // to close would take as long as the background sleep does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A file that cannot be read gives an empty string, so output the child never wrote shows up as a
// failed comparison.
std::string slurp(const std::filesystem::path& file) { return read_file(file).value_or(""); }

class ChildFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "mk-child-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ may take the name only after the call.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// One of our standard streams on a file for the scope.
class Redirected {
 public:
  Redirected(int fd, const std::filesystem::path& file, int flags) : fd_(fd), saved_(::dup(fd)) {
    // O_CLOEXEC applies to the descriptor opened here; dup2 clears it on the copy, so the stream
    // in fd still passes to the child.
    const int opened = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    ::dup2(opened, fd);
    ::close(opened);
  }
  ~Redirected() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

// A signal handler cannot carry state of its own, so the count is global, and atomic because the
// handler can interrupt any thread.
std::atomic<int> interrupts_caught{0};

using ForegroundChild = ChildFolder;

// A foreground child reads and writes our own standard streams, stays in our process group, sees
// the argv[0] it is given, and takes SIGINT at its default while we ignore it until it ends.
TEST_F(ForegroundChild, SharesOurStreamsAndGroupAndOutlivesNoInterruptOfOurs) {
  struct sigaction counting {}, before {};
  // With a counting handler, a SIGINT that gets through is seen as a number rather than ending the
  // test program.
  counting.sa_handler = [](int) { interrupts_caught.fetch_add(1); };
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &counting, &before), 0);
  std::ofstream(dir_ / "in") << "typed\n";
  // Field 5 of stat is the process group, and the first NUL-terminated string of cmdline is
  // argv[0]. The signals to the parent come before the shell's own SIGINT, because that one ends
  // the script.
  const std::string script =
      "read line; echo \"out:$line\"; echo err >&2;"
      "echo \"$(cut -d' ' -f5 /proc/$$/stat) $(tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1)\";"
      "kill -INT $PPID; kill -QUIT $PPID; kill -INT $$";
  // Text still in the stdio buffers would otherwise be written into the child's files once
  // descriptors 1 and 2 point there.
  std::fflush(stdout);
  std::fflush(stderr);
  std::expected<ChildResult, ChildError> ran;
  {
    // The inner scope puts the three streams back before any expectation prints its message.
    Redirected in(0, dir_ / "in", O_RDONLY);
    Redirected out(1, dir_ / "out", O_WRONLY | O_CREAT);
    Redirected err(2, dir_ / "err", O_WRONLY | O_CREAT);
    ChildSpec spec{.program = "/bin/sh", .args = {"-c", script}, .set_env = {}, .capture_stdout = true,
                   .capture_stderr = true, .foreground = true, .arg0 = "agent-as-typed"};
    ran = LinuxChildProcess().run(spec, {});
  }
  // The handler in force after run() is read before the original one is put back, and both happen
  // ahead of the first ASSERT, which could leave the test early.
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  ::sigaction(SIGINT, &before, nullptr);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 128u + SIGINT);
  EXPECT_EQ(ran->stdout_bytes, "");  // nothing is captured from a foreground child
  EXPECT_EQ(slurp(dir_ / "out"), "out:typed\n" + std::to_string(::getpgrp()) + " agent-as-typed\n");
  EXPECT_EQ(slurp(dir_ / "err"), "err\n");
  EXPECT_EQ(interrupts_caught.load(), 0) << "SIGINT reached us while the child ran";
  EXPECT_EQ(after.sa_handler, counting.sa_handler) << "our SIGINT handling was not put back";
}

// At the time limit only the child goes: the process group it shares is ours.
TEST(LinuxChildProcess, ForegroundChildAtTheTimeLimitEndsAlone) {
  // exec makes the sleep the child itself. As a separate process under the shell it could live on
  // for its 30 seconds, because only the child is ended here.
  ChildSpec spec{.program = "/bin/sh", .args = {"-c", "exec sleep 30"}, .set_env = {}, .capture_stdout = false,
                 .capture_stderr = false, .foreground = true};
  const auto started = std::chrono::steady_clock::now();
  auto ran = LinuxChildProcess().run(spec, {std::chrono::milliseconds(200), std::chrono::milliseconds(5)});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ChildError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

using DetachedChild = ChildFolder;

// A detached child runs in a session of its own with its input on the null device, and is reaped
// once it ends (no zombie stays under its pid).
TEST_F(DetachedChild, RunsInItsOwnSessionAndIsReaped) {
  const auto marker = dir_ / "marker";
  // Field 6 of stat is the session id, which equals the pid for a session leader. The line goes to
  // a .tmp file and is then renamed, so the loop below cannot find a marker that is only half
  // written.
  const std::string script = "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) $MK_DETACHED\" > '" +
                             marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'";
  auto started = LinuxChildProcess().start_detached({"/bin/sh", {"-c", script}, {{"MK_DETACHED", "yes"}}});
  ASSERT_TRUE(started) << started.error().message;
  // Waits at most 500 times 10 ms, about five seconds; start_detached returns without the script's
  // result.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream seen(slurp(marker));
  std::string pid, session, input, variable;
  seen >> pid >> session >> input >> variable;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(variable, "yes");
  // With an empty pid the path below would be /proc/ itself, which never goes away.
  ASSERT_FALSE(pid.empty());
  const std::filesystem::path entry = "/proc/" + pid;
  // A zombie keeps its /proc entry, so the entry disappears only after the child has been waited
  // for.
  for (int i = 0; i < 500 && std::filesystem::exists(entry); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(entry)) << "the detached child was not reaped";

  FakeEnv env{{"PATH", "/nonexistent"}};
  ScopedEnv scoped(env);
  auto missing = LinuxChildProcess().start_detached({"mk-no-such-program", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChildError::Kind::NotFound);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(FakeChildProcess, RecordsDetachedStartsAndTheirScriptedFailures) {
  FakeChildProcess fake;
  ScopedChildProcess scoped(fake);
  // No respond function is set yet, and the fake then reports a successful start.
  EXPECT_TRUE(child_process().start_detached({"xdg-open", {"/tmp"}, {}}));
  fake.respond = [](const ChildSpec&) -> std::expected<ChildResult, ChildError> {
    return std::unexpected(ChildError{ChildError::Kind::NotFound, "program not found: xdg-open", ENOENT});
  };
  EXPECT_EQ(child_process().start_detached({"xdg-open", {"/home"}, {}}).error().os_error, ENOENT);
  // The failed start is recorded too. Detached starts go to `started`, while `calls` stays empty.
  ASSERT_EQ(fake.started.size(), 2u);
  EXPECT_EQ(fake.started[1].args, (std::vector<std::string>{"/home"}));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(FakeChildProcess, RecordsAndAnswers) {
  FakeChildProcess fake;
  // The program name is handed back as the output, which shows that the spec reached the function.
  fake.respond = [](const ChildSpec& spec) { return ChildResult{7, spec.program}; };
  ScopedChildProcess scoped(fake);
  auto ran = child_process().run({"wt", {"-w", "0"}, {}, true}, {});
  EXPECT_EQ(ran->exit_code, 7u);
  EXPECT_EQ(ran->stdout_bytes, "wt");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].args, (std::vector<std::string>{"-w", "0"}));
}

}  // namespace
}  // namespace mewlark::platform
