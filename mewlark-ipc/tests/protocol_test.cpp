#include "mewlark/ipc/protocol.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc_test_support.h"
#include "mewlark/base/account.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/platform/pipe.h"

namespace mewlark::ipc {
namespace {

namespace fs = std::filesystem;
using testing::PipeEnvFixture;

TEST(ParseLine, CleansAndParsesOrSkips) {
  struct Case {
    std::string line;
    std::optional<std::string> parsed;  // compact JSON, or nullopt for a skipped line
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF  {\"b\":1,\"a\":2}  \r\n", R"({"a":2,"b":1})"},
      {"{\"a\":1}", R"({"a":1})"},  // last line of a stream, no line break
      {" \t \r\n", std::nullopt},
      {"\n", std::nullopt},
      {"42\n", "42"},  // valid JSON that is not an object still reaches the handler
      {"\xE2\x80\x83[1]\xE2\x80\x83\n", "[1]"},  // Unicode white space (em space) is trimmed
  };
  for (const auto& c : cases) {
    auto result = parse_line(c.line);
    ASSERT_TRUE(result.has_value()) << c.line;
    if (!c.parsed) {
      EXPECT_FALSE(result->has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(result->has_value()) << c.line;
    EXPECT_EQ(to_json_compact((*result)->value), *c.parsed);
  }
}

TEST(ParseLine, InvalidUtf8IsAnIoErrorAndBadJsonAJsonError) {
  auto bad_utf8 = parse_line("{\"a\":\"\xC3\x28\"}\n");
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().kind, IpcError::Kind::Io);
  EXPECT_EQ(bad_utf8.error().text(), "io error: stream did not contain valid UTF-8");

  auto bad_json = parse_line("{not json}\n");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().kind, IpcError::Kind::Json);
  EXPECT_THAT(bad_json.error().text(), ::testing::StartsWith("json error: "));
  EXPECT_THAT(bad_json.error().message, ::testing::HasSubstr("parse error"));
}

// The reason for a refused line is found without building the value: a deep line is refused by
// its depth, and a huge bad token is not copied whole into the error.
TEST(ParseLine, ErrorTextOfHostileLinesIsCheapAndBounded) {
  auto deep = parse_line(std::string(1'000'000, '[') + "\n");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "json error: nesting deeper than 128 levels");

  auto unterminated = parse_line("{\"a\":\"" + std::string(1'000'000, 'x') + "\n");
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_EQ(unterminated.error().kind, IpcError::Kind::Json);
  EXPECT_THAT(unterminated.error().message, ::testing::HasSubstr("parse error"));
  EXPECT_LE(unterminated.error().message.size(), 800u);
}

TEST(EncodeLine, CompactSortedAndOneLineBreak) {
  Json reply = {{"type", "permission_response"}, {"request_id", "ab"}, {"allow", true}};
  EXPECT_EQ(encode_line(reply), "{\"allow\":true,\"request_id\":\"ab\",\"type\":\"permission_response\"}\n");
  EXPECT_EQ(encode_line(Json{{"t", "a\nb"}}), "{\"t\":\"a\\nb\"}\n");  // a line break inside stays escaped
}

class NonceFileTest : public PipeEnvFixture {};

TEST_F(NonceFileTest, WritesExactlyTheNonceInAPrivateRuntimeFolder) {
  auto first = write_session_nonce("aaaaaaaaaaaa4aaa");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, root_ / "Mewlark" / "runtime" / "session.nonce");
  auto second = write_session_nonce("0123456789ab4def");  // a new launch replaces the old nonce
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_file(*second).value(), "0123456789ab4def");

  struct stat st{};
  ASSERT_EQ(::stat((root_ / "Mewlark" / "runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the nonce file is left behind, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Mewlark" / "runtime"), fs::directory_iterator()), 1);
}

TEST_F(NonceFileTest, UnwritableFolderIsAnError) {
  fs::create_directories(root_ / "Mewlark");
  std::ofstream(root_ / "Mewlark" / "runtime") << "a file where the folder should be";
  EXPECT_FALSE(write_session_nonce("0123456789ab4def").has_value());
}

class SocketPathTest : public PipeEnvFixture {};

std::string socket_file() { return "mewlark-" + pipe_user_part(account_name()) + "-0123456789ab4def.sock"; }

TEST_F(SocketPathTest, LivesInTheRuntimeFolderNamedAfterThePipe) {
  auto path = platform::pipe_socket_path(pipe_name_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, root_ / "Mewlark" / "runtime" / socket_file());
}

// A path too long for a socket address: the server picks a private folder of the user's and
// notes it beside the nonce file, where a client finds it; before that, a client finds nothing.
TEST_F(SocketPathTest, TooLongForASocketTheServerNotesItsFolder) {
  env_.set("LOCALAPPDATA", (root_ / std::string(120, 'x')).string());
  auto before = platform::pipe_socket_path(pipe_name_);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().os_error, ENOENT);

  const fs::path runtime = root_ / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env_.set("XDG_RUNTIME_DIR", runtime.string());
  auto listener = platform::system_pipes().listen(pipe_name_, 4);
  ASSERT_TRUE(listener) << listener.error().text;
  env_.unset("XDG_RUNTIME_DIR");  // a client's environment may not name it
  auto path = platform::pipe_socket_path(pipe_name_);
  ASSERT_TRUE(path.has_value()) << path.error().text;
  EXPECT_EQ(*path, runtime / "mewlark" / socket_file());
  EXPECT_TRUE(platform::system_pipes().connect(pipe_name_).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SocketPathTest, RefusesNamesThatCouldLeaveTheFolder) {
  for (std::string name : {std::string("mewlark-x-y"), pipe_name_for("../../etc/x"), pipe_name_for("a/b"),
                           std::string("\\\\.\\pipe\\"), std::string("\\\\.\\pipe\\..")}) {
    auto path = platform::pipe_socket_path(name);
    ASSERT_FALSE(path.has_value()) << name;
    EXPECT_EQ(path.error().os_error, EINVAL) << name;
  }
  // Other odd characters of a hand-edited nonce are kept as they are.
  EXPECT_TRUE(platform::pipe_socket_path(pipe_name_for("a b\\c")).has_value());
}

}  // namespace
}  // namespace mewlark::ipc
