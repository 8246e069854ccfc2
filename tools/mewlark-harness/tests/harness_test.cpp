// The harness as scripts use it: JSON command lines in, result and event lines out, with the
// real hook relay reaching the core over the harness's pipe.

#include <gtest/gtest.h>

#include "dispatch_test_support.h"
#include "test_support.h"
#include "mewlark/base/account.h"
#include "mewlark/base/pipe_name.h"

namespace mewlark {
namespace {

using namespace std::chrono_literals;
using testing::Child;

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<Child>(testing::built_program("bin/mewlark-harness"),
                                       std::vector<std::string>{}, env());
    auto ready = next([](const Json& line) { return line.contains("ready"); });
    ASSERT_TRUE(ready) << harness_->err_text();
    // The user part is the account's, whatever USERNAME says.
    EXPECT_EQ(ready->at("pipe").get<std::string>().rfind("\\\\.\\pipe\\mewlark-" + pipe_user_part(account_name()) + "-", 0), 0u);
  }

  std::map<std::string, std::string> env() const {
    return {{"LOCALAPPDATA", dir_.path().string()}, {"HOME", dir_.path().string()}, {"USERNAME", "tester"},
            {"PATH", "/usr/bin:/bin"}, {"MEWLARK_CONSOLE_MIRROR", "0"}};
  }
  void send(std::string_view window, std::string_view command, const Json& args = Json::object()) {
    harness_->write(to_json_compact(Json{{"window", window}, {"command", command}, {"args", args}}) + "\n");
  }
  // The next output line that satisfies `match`; other lines are passed over.
  std::optional<Json> next(const std::function<bool(const Json&)>& match) {
    while (auto line = harness_->read_line(10s)) {
      auto value = parse_json(*line);
      if (!value) {
        ADD_FAILURE() << "not JSON: " << *line;
        return std::nullopt;
      }
      if (match(*value)) return value;
    }
    return std::nullopt;
  }
  std::optional<Json> next_result() {
    return next([](const Json& line) { return line.contains("ok") || line.contains("err"); });
  }
  std::optional<Json> next_event(std::string_view name) {
    return next([name](const Json& line) { return line.value("event", "") == name; });
  }
  std::unique_ptr<Child> relay(const Json& payload) {
    auto child = std::make_unique<Child>(testing::built_program("bin/mewlark-hook"),
                                         std::vector<std::string>{}, env());
    child->write(to_json_compact(payload));
    child->close_stdin();
    return child;
  }

  testing::TempDir dir_;
  std::unique_ptr<Child> harness_;
};

TEST_F(HarnessTest, HookLineThenListSessions) {
  auto child = relay(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s-harness"}, {"prompt", "build it"}});
  EXPECT_EQ(child->wait(), 0);
  auto update = next_event("mewlark:sessions");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->at("windows"), (Json{"main", "settings"}));

  send("main", "list_sessions");
  auto listed = next_result();
  ASSERT_TRUE(listed && listed->contains("ok")) << *listed;
  ASSERT_EQ(listed->at("ok").size(), 1u);
  EXPECT_EQ(listed->at("ok")[0]["id"], "s-harness");
  EXPECT_EQ(listed->at("ok")[0]["youSay"], "build it");

  send("main", "Ping");
  EXPECT_EQ(next_result(), (Json{{"err", "command Ping not found"}}));
  send("other", "respond_to_permission", {{"requestId", "r"}});  // the argument error comes first
  EXPECT_NE(next_result()->at("err").get<std::string>().find("`allow`"), std::string::npos);
}

TEST_F(HarnessTest, PermissionAnsweredFromMainOnly) {
  auto child = relay(Json{{"hook_event_name", "PreToolUse"}, {"session_id", "s-perm"}, {"tool_name", "Bash"},
                          {"tool_input", {{"command", "make"}}}});
  auto card = next_event("mewlark:permission-request");
  ASSERT_TRUE(card) << child->err_text();
  const std::string id = card->at("payload")["request_id"];

  send("settings", "respond_to_permission", {{"requestId", id}, {"allow", true}});
  EXPECT_EQ(next_result(), (Json{{"err", "command not allowed from webview 'settings'"}}));
  send("main", "respond_to_permission", {{"requestId", id}, {"allow", true}});
  EXPECT_EQ(next_result(), (Json{{"ok", nullptr}}));
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace mewlark
