/*
 * Drives Cursor hook registration, status checks and removal against a real JSON document, then
 * tests command recognition and command building without a file. Each fixture test seeds or omits
 * the document, calls the public functions with the profile's context, and reads the file back.
 * Parsed comparisons check meaning, while raw text comparisons prove that nothing was rewritten.
 * Results carry either a value or an error, so a count of zero is a success and differs from a
 * refusal.
 */
#include "mewlark/agents/cursor_hooks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "mewlark/agents/hook_command_grammar.h"

#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;

Json J(const std::string& text) { return Json::parse(text); }

// GoogleTest builds a new fixture for each test, so no document carries over from one test to the
// next.
class CursorHooks : public ::testing::Test {
 protected:
  std::filesystem::path path() { return cursor_hooks_path(profile.dir.path()); }
  // Parsing throws on malformed text, so tests that leave an unparsable or blank file compare
  // slurp() output instead.
  Json document() { return J(slurp(path())); }
  Profile profile;
};

TEST_F(CursorHooks, RegisterIntoMissingFileThenAgain) {
  EXPECT_FALSE(is_cursor_hook_registered(profile.context));
  // Comparing with true checks the returned value as well as success; the later ASSERT_TRUE calls
  // check only that no error came back.
  ASSERT_EQ(register_cursor_hook(profile.context), true);
  Json doc = document();
  EXPECT_EQ(doc["version"], 1);
  // The size is checked before the loop because operator[] on a mutable Json inserts a null member
  // for a missing key.
  ASSERT_EQ(doc["hooks"].size(), 18u);
  for (std::string_view event : CURSOR_HOOK_EVENTS) {
    EXPECT_EQ(doc["hooks"][std::string(event)],
              J(R"([{"command":"[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; )"
                R"(exec '/opt/mewlark/bin/mewlark-hook' --source cursor"}])"));
  }
  EXPECT_TRUE(is_cursor_hook_registered(profile.context));
  ASSERT_TRUE(register_cursor_hook(profile.context));
  EXPECT_EQ(document(), doc);

  // A moved installation reads as not registered until registration runs again.
  HookContext moved = profile.context;
  // Status depends on the current relay path, but replacement still recognises the entry with the
  // old path. That is why "stop" ends with one entry, not two.
  moved.relay_path = "/usr/local/bin/mewlark-hook";
  EXPECT_FALSE(is_cursor_hook_registered(moved));
  ASSERT_TRUE(register_cursor_hook(moved));
  EXPECT_TRUE(is_cursor_hook_registered(moved));
  EXPECT_EQ(document()["hooks"]["stop"].size(), 1u);
}

// Registration removes old entries of ours before adding the current one: "stop" keeps
// notify-send, loses the tindrel-hook entry and gains ours, giving two. The scan also reaches
// "custom", which stays as an empty list, whereas the emptied "OnAgentTool" is dropped.
TEST_F(CursorHooks, ForeignEntriesVersionAndLegacyLists) {
  spit(path(), R"({"version":2,"hooks":{
      "stop":[{"command":"notify-send done"},{"command":"C:\\old\\tindrel-hook.exe"}],
      "afterFileEdit":[{"command":"\"C:\\M\\mewlark-hook.exe\" --source gemini"}],
      "custom":[{"hooks":[{"command":"mewlark-hook --source cursor"}]}],
      "OnAgentTool":[{"command":"mewlark-hook"}],
      "OnAgentPermission":[{"command":"mine"}],
      "BeforeAgentRun":[],
      "AfterAgentRun":{}}})");
  ASSERT_TRUE(register_cursor_hook(profile.context));
  Json doc = document();
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["hooks"]["stop"][0], J(R"({"command":"notify-send done"})"));
  EXPECT_EQ(doc["hooks"]["stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["afterFileEdit"].size(), 2u);  // another agent's marker is not ours
  EXPECT_EQ(doc["hooks"]["custom"], Json::array());
  EXPECT_FALSE(doc["hooks"].contains("OnAgentTool"));           // emptied of ours: goes
  EXPECT_EQ(doc["hooks"]["BeforeAgentRun"], Json::array());      // the user's own empty list stays
  EXPECT_EQ(doc["hooks"]["OnAgentPermission"], J(R"([{"command":"mine"}])"));
  EXPECT_EQ(doc["hooks"]["AfterAgentRun"], Json::object());

  // One entry per event makes 18; the gemini-marked command is neither counted nor removed.
  EXPECT_EQ(unregister_cursor_hook(profile.context), 18u);
  doc = document();
  EXPECT_EQ(doc["hooks"]["sessionStart"], Json::array());
  EXPECT_EQ(doc["hooks"]["stop"], J(R"([{"command":"notify-send done"}])"));
  EXPECT_EQ(doc["hooks"]["afterFileEdit"].size(), 1u);
  std::string before = slurp(path());
  EXPECT_EQ(unregister_cursor_hook(profile.context), 0u);
  EXPECT_EQ(slurp(path()), before);
}

TEST_F(CursorHooks, UnregisterCountsUnmarkedLegacyEntries) {
  // Matching ignores case, needs no --source marker and covers lists under any key, so both
  // entries count.
  spit(path(), R"({"hooks":{"stop":[{"command":"tindrel-hook"}],"x":[{"command":"MEWLARK-HOOK --SOURCE CURSOR"}]}})");
  EXPECT_EQ(unregister_cursor_hook(profile.context), 2u);
  // A blank file counts as having no hooks: removal succeeds with 0 and does not write.
  spit(path(), "  ");
  EXPECT_EQ(unregister_cursor_hook(profile.context), 0u);
  EXPECT_EQ(slurp(path()), "  ");
}

TEST_F(CursorHooks, BadDocumentsAreLeftUntouched) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"text\"", "hooks.json schema unexpected: hooks root is not a JSON object"},
      {R"({"hooks":1})", "hooks.json schema unexpected: hooks.hooks is not a JSON object"},
      {R"({"hooks":{"preToolUse":"x"}})", "hooks.json schema unexpected: hooks.preToolUse is not an array"},
  };
  for (const auto& [text, error] : cases) {
    expect_refused_untouched(path(), text, error, [&] { return register_cursor_hook(profile.context); });
  }
  // The trailing comma makes this invalid JSON, so both calls must return an error, not a count of
  // zero.
  spit(path(), "{\"hooks\":{},}");
  EXPECT_FALSE(register_cursor_hook(profile.context));
  EXPECT_FALSE(unregister_cursor_hook(profile.context));
  EXPECT_EQ(slurp(path()), "{\"hooks\":{},}");
}

TEST(CursorHookEntry, Recognition) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"command":"\"C:\\X\\mewlark-hook.exe\" --source cursor"})", true},
      {R"({"command":"tindrel-hook"})", true},
      {R"({"command":"mewlark-hook --source gemini"})", false},
      {R"({"command":"mewlark-hook --source"})", true},  // no "--source " with its blank
      {R"({"command":"other","hooks":[{"command":"x"},{"command":"Mewlark-Hook"}]})", true},
      {R"({"hooks":[{"command":"mewlark-hook --source codex"}]})", false},
      {R"(["mewlark-hook"])", false},
  };
  // An entry holding a command of ours, itself or in its list.
  auto own_entry = [](const Json& entry) {
    // An entry that yields no commands, such as a bare array, is not ours because any_of over
    // nothing is false.
    return std::ranges::any_of(cursor_entry_commands(entry),
                               [](const std::string& command) { return own_command_for(command, AgentKind::Cursor).has_value(); });
  };
  for (const auto& [entry, own] : cases) EXPECT_EQ(own_entry(J(entry)), own) << entry;
  // The entry's own command comes first, then the nested ones; the number 3 and the non-string
  // command are skipped.
  EXPECT_EQ(cursor_entry_commands(J(R"({"command":"a","hooks":[{"command":"b"},3,{"command":4}]})")),
            (std::vector<std::string>{"a", "b"}));
}

TEST(CursorHookCommand, BothForms) {
  EXPECT_EQ(cursor_hook_command(kWindowsRelay, CommandStyle::Windows),
            "\"C:\\Program Files\\Mewlark\\mewlark-hook.exe\" --source cursor");
  // The POSIX form exits with 0 when the relay is missing or not executable, so a leftover hook
  // does not report failure.
  EXPECT_EQ(cursor_hook_command(kPosixRelay, CommandStyle::Posix),
            "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook' --source cursor");
}

}  // namespace
}  // namespace mewlark::agents
