// The harness as scripts use it: JSON command lines in, result and event lines out, with the
// real hook relay reaching the core over the harness's pipe.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "dispatch_test_support.h"
#include "test_support.h"
#include "mewlark/base/account.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/storage/storage.h"

namespace mewlark {
namespace {

using namespace std::chrono_literals;
using testing::Child;

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed();
    harness_ = std::make_unique<Child>(testing::built_program("bin/mewlark-harness"),
                                       std::vector<std::string>{}, env());
    auto ready = next([](const Json& line) { return line.contains("ready"); });
    ASSERT_TRUE(ready) << harness_->err_text();
    // The user part is the account's, whatever USERNAME says.
    EXPECT_EQ(ready->at("pipe").get<std::string>().rfind("\\\\.\\pipe\\mewlark-" + pipe_user_part(account_name()) + "-", 0), 0u);
  }

  // What the folder holds before the harness starts.
  virtual void seed() {}

  std::map<std::string, std::string> env() const {
    return {{"LOCALAPPDATA", dir_.path().string()}, {"HOME", dir_.path().string()}, {"USERNAME", "tester"},
            {"PATH", "/usr/bin:/bin"}, {"MEWLARK_CONSOLE_MIRROR", "0"}};
  }
  static std::string command_line(std::string_view window, std::string_view command, const Json& args) {
    return to_json_compact(Json{{"window", window}, {"command", command}, {"args", args}}) + "\n";
  }
  void send(std::string_view window, std::string_view command, const Json& args = Json::object()) {
    harness_->write(command_line(window, command, args));
  }
  void show(std::string_view window, bool shown) {
    harness_->write(to_json_compact(Json{{"window", window}, {"shown", shown}}) + "\n");
    ASSERT_EQ(next_result(), (Json{{"ok", nullptr}}));
  }
  void prompt(std::string_view session) {
    auto child = relay(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", session}, {"prompt", "go"}});
    ASSERT_EQ(child->wait(), 0) << child->err_text();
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

// The settings window's switches, as its clicks call them, on files written by hand (tabs, four
// spaces, keys in the user's order, one-line arrays, comments in TOML): on adds our entries, off
// gives every file back byte for byte.
TEST_F(HarnessTest, IntegrationSwitchesGiveTheUsersFilesBack) {
  namespace fs = std::filesystem;
  const fs::path home = dir_.path();
  auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct File {
    fs::path path;
    std::string text;
  };
  const File files[] = {
      {home / ".claude" / "settings.json",
       "{\n\t\"model\": \"opus\",\n\t\"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n"},
      {home / ".cursor" / "hooks.json",
       "{\n    \"version\": 1,\n    \"hooks\": {\n        \"stop\": [{\"command\": \"./mine.sh\"}]\n    }\n}\n"},
      {home / ".gemini" / "settings.json", "{\n  \"theme\": \"GitHub\",\n  \"hooks\": {}\n}"},
      {home / ".codex" / "hooks.json",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"./notify.sh\"\n          }\n        ]\n"
       "      }\n    ]\n  }\n}\n"},
      {home / ".codex" / "config.toml", "# my Codex\nmodel = \"o3\" # fast\n\n[features]\nweb_search = true\n"},
  };
  for (const File& file : files) {
    fs::create_directories(file.path.parent_path());
    std::ofstream(file.path, std::ios::binary) << file.text;
    fs::last_write_time(file.path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  const std::pair<const char*, const char*> agents[] = {
      {"claude_code_hook", "is_claude_code_registered"},
      {"cursor_hook", "is_cursor_hook_registered"},
      {"gemini_hook", "is_gemini_hook_registered"},
      {"codex_hook", "is_codex_hook_registered"},
  };
  for (const auto& [name, status] : agents) {
    SCOPED_TRACE(name);
    send("settings", std::string("register_") + name);
    auto on = next_result();
    ASSERT_TRUE(on && on->contains("ok")) << (on ? on->dump() : "no answer");
    send("settings", status);
    EXPECT_EQ(next_result(), (Json{{"ok", true}}));
  }
  for (const File& file : files) EXPECT_NE(slurp(file.path), file.text) << file.path;
  // With the title switch at its default, Claude Code's settings carry the title variable too;
  // off takes it out with our hooks.
  EXPECT_NE(slurp(files[0].path).find("\"CLAUDE_CODE_DISABLE_TERMINAL_TITLE\": \"1\""), std::string::npos);
  for (const auto& [name, status] : agents) {
    send("settings", std::string("unregister_") + name);
    auto off = next_result();
    ASSERT_TRUE(off && off->contains("ok")) << (off ? off->dump() : "no answer");
  }
  for (const File& file : files) EXPECT_EQ(slurp(file.path), file.text) << file.path;
}

// The session list reaches the pages as the application sends it: the whole list to a window that
// holds nothing, then only what changed, a burst as one event, and nothing to a hidden window.
TEST_F(HarnessTest, SessionChangesGoOutThroughTheApplicationsChangeFeed) {
  prompt("s-one");
  auto first = next_event("mewlark:sessions");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("windows"), (Json{"main", "settings"}));
  ASSERT_TRUE(first->at("payload").is_array()) << *first;
  EXPECT_EQ(first->at("payload").size(), 1u);

  show("settings", false);
  prompt("s-two");
  auto second = next_event("mewlark:sessions");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("windows"), Json{"main"});
  ASSERT_EQ(second->at("payload").value("changed", Json()).size(), 1u) << *second;
  EXPECT_EQ(second->at("payload")["changed"][0]["id"], "s-two");

  // Two changes within the coalescing time: one event carries both.
  harness_->write(command_line("main", "archive_session", {{"sessionId", "s-one"}}) +
                  command_line("main", "archive_session", {{"sessionId", "s-two"}}));
  auto burst = next_event("mewlark:sessions");
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->at("windows"), Json{"main"});
  ASSERT_EQ(burst->at("payload").value("changed", Json()).size(), 2u) << *burst;
  for (const auto& session : burst->at("payload")["changed"]) EXPECT_EQ(session["status"], "archived");

  // Shown again, the settings window gets the whole list it missed; the bar has it already.
  show("settings", true);
  auto caught_up = next_event("mewlark:sessions");
  ASSERT_TRUE(caught_up);
  EXPECT_EQ(caught_up->at("windows"), Json{"settings"});
  ASSERT_TRUE(caught_up->at("payload").is_array()) << *caught_up;
  EXPECT_EQ(caught_up->at("payload").size(), 2u);
}

// The store is opened as the application opens it: migrated, with its one-time setting rewrites,
// and announced in the log.
class HarnessStoreTest : public HarnessTest {
 protected:
  void seed() override {
    auto store = open_storage_at(dir_.path() / "Mewlark" / "data" / "mewlark.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_setting("bar.collapsed_width", "280px"));
  }
};

TEST_F(HarnessStoreTest, OpensTheStoreAsTheApplicationDoes) {
  send("settings", "get_all_settings");
  auto settings = next_result();
  ASSERT_TRUE(settings && settings->contains("ok")) << *settings;
  EXPECT_EQ(settings->at("ok").value("bar.collapsed_width", ""), "200");
  // The console copy of the log is written by its own thread.
  for (int i = 0; i < 100 && harness_->err_text().find("SQLite store opened") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  const std::string log = harness_->err_text();
  EXPECT_NE(log.find("SQLite store opened"), std::string::npos) << log;
  EXPECT_NE(log.find("migrated legacy setting default"), std::string::npos) << log;
}

}  // namespace
}  // namespace mewlark
