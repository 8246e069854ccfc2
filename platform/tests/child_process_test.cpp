#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "mewlark/base/env.h"
#include "mewlark/platform/child_process.h"

namespace mewlark::platform {
namespace {

std::expected<ChildResult, ChildError> sh(const std::string& script, bool capture = true,
                                          std::vector<std::pair<std::string, std::string>> env = {},
                                          std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10)) {
  ChildSpec spec{"/bin/sh", {"-c", script}, std::move(env), capture};
  return LinuxChildProcess().run(spec, {limit, std::chrono::milliseconds(5)});
}

TEST(ChildProcessTest, CapturesBothStreamsBeyondAPipeBufferWithTheExitCode) {
  LinuxChildProcess children;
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
  EXPECT_EQ(env->stdout_bytes, "v1");
  EXPECT_EQ(sh("echo hidden", false)->stdout_bytes, "");
  EXPECT_EQ(sh("kill -9 $$")->exit_code, 128u + 9u);
}

TEST(LinuxChildProcess, ChildrenSeeTheOverridesOfTheEnvironment) {
  // The process environment itself is left alone: the child gets the overrides from our map.
  ASSERT_EQ(::getenv("MK_CHILD_ADDED"), nullptr);
  ASSERT_NE(::getenv("HOME"), nullptr);
  SystemEnv env;
  ScopedEnv scoped(env);
  env.set_override("MK_CHILD_ADDED", "added");
  env.set_override("HOME", std::nullopt);
  env.set_override("MK_CHILD_SPEC", "override");
  auto seen = sh("printf '%s|%s|%s' \"$MK_CHILD_ADDED\" \"${HOME-absent}\" \"$MK_CHILD_SPEC\"", true,
                 {{"MK_CHILD_SPEC", "spec"}});
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->stdout_bytes, "added|absent|spec");
  EXPECT_EQ(::getenv("MK_CHILD_ADDED"), nullptr);
}

TEST(LinuxChildProcess, StartFailuresAndTimeLimit) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(FakeChildProcess, RecordsAndAnswers) {
  FakeChildProcess fake;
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
