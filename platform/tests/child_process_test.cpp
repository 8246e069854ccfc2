#include "mewlark/platform/child_process.h"

#include <gtest/gtest.h>

namespace mewlark::platform {
namespace {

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

}  // namespace
}  // namespace mewlark::platform
