/*
 * Drives the Gemini hook functions against a real settings file in a profile folder and checks the
 * JSON they leave, the results they return and the words of their errors. A fixture test seeds the
 * file or leaves it missing, calls register, unregister or the status check with the profile's
 * context, then reads the file back from disk. The file is the state that successive calls share,
 * so steps within a test depend on their order. A last test checks the command text alone, with no
 * file.
 */
#include "mewlark/agents/gemini_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;

Json J(const std::string& text) { return Json::parse(text); }

// GoogleTest builds a new fixture object for each test, so one test's profile and settings file do
// not carry over to the next.
class GeminiHooks : public ::testing::Test {
 protected:
  std::filesystem::path path() { return gemini_settings_path(profile.dir.path()); }
  // Parses the file afresh on each call, so it shows the latest write and not an earlier copy. The
  // parse takes no comments, which is why the tests with commented files compare raw text instead.
  Json document() { return J(slurp(path())); }
  Profile profile;
};

TEST_F(GeminiHooks, RegisterIntoMissingFileThenAgain) {
  // Comparing with true checks two things: the call succeeded, and it reports a change.
  // ASSERT_TRUE on the same result looks only at success, so it would also pass for a successful
  // "nothing changed".
  ASSERT_EQ(register_gemini_hook(profile.context), true);
  Json doc = document();
  EXPECT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["hooks"].size(), 8u);
  // The complete group expected under each event. Its command ends with exit code 0 when the relay
  // is not executable, and the empty matcher stands for every tool. Key order in this literal does
  // not matter to the comparison.
  const Json group = J(R"({"hooks":[{"command":
      "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook' --source gemini",
      "description":"Send Gemini CLI session activity to Mewlark.","name":"mewlark","timeout":5000,"type":"command"}],
      "matcher":""})");
  // The size check above rules out extra events; this loop shows that each listed event holds
  // exactly one group and nothing beside it.
  for (std::string_view event : GEMINI_HOOK_EVENTS) EXPECT_EQ(doc["hooks"][std::string(event)], Json::array({group}));
  EXPECT_TRUE(is_gemini_hook_registered(profile.context));

  // The same install again: nothing changes and the file is not rewritten.
  struct stat before{};
  ::stat(path().c_str(), &before);
  const std::string text = slurp(path());
  EXPECT_EQ(register_gemini_hook(profile.context), false);
  struct stat after{};
  ::stat(path().c_str(), &after);
  // A rewrite that swaps in a new file would change the inode even if the bytes came out the same,
  // so this catches needless writes that the text comparison cannot see.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(path()), text);

  // The document still names the old relay path, so for this context it does not count as
  // registered. Registering again must replace our entry, not add a second one: BeforeTool stays
  // at one group.
  HookContext moved = profile.context;
  moved.relay_path = "/srv/mewlark/mewlark-hook";
  EXPECT_FALSE(is_gemini_hook_registered(moved));
  EXPECT_EQ(register_gemini_hook(moved), true);
  EXPECT_EQ(document()["hooks"]["BeforeTool"].size(), 1u);
  EXPECT_TRUE(is_gemini_hook_registered(moved));
}

TEST_F(GeminiHooks, ForeignEntriesAndLegacyLists) {
  // Ownership goes by the relay name together with "--source gemini". The Windows form under
  // PreToolUse is therefore ours even though this context writes the Posix form, while the same
  // relay with "--source cursor" is foreign. AfterTool mixes a foreign command and ours inside one
  // group.
  spit(path(), R"({"theme":"dark","hooks":{
      "Stop":[],
      "PreToolUse":[{"hooks":[{"command":"& 'C:\\M\\mewlark-hook.exe' --source gemini"}]}],
      "PostToolUse":[{"command":"other"}],
      "AfterTool":[{"matcher":"x","hooks":[{"command":"fmt"},{"command":"mewlark-hook --source gemini"}]},
                   {"command":"mewlark-hook --source cursor"},
                   {"hooks":[]}]}})");
  ASSERT_TRUE(register_gemini_hook(profile.context));
  Json doc = document();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["hooks"]["Stop"], Json::array());  // the user's own empty list stays
  EXPECT_FALSE(doc["hooks"].contains("PreToolUse"));  // emptied of ours: goes
  EXPECT_EQ(doc["hooks"]["PostToolUse"], J(R"([{"command":"other"}])"));
  const Json& after_tool = doc["hooks"]["AfterTool"];
  // Three seeded entries survive and the new group is appended: 3 + 1 = 4. The first group loses
  // only our command, and the group that was already empty stays because nothing of ours was taken
  // out of it.
  ASSERT_EQ(after_tool.size(), 4u);
  EXPECT_EQ(after_tool[0], J(R"({"matcher":"x","hooks":[{"command":"fmt"}]})"));
  EXPECT_EQ(after_tool[1], J(R"({"command":"mewlark-hook --source cursor"})"));
  EXPECT_EQ(after_tool[2], J(R"({"hooks":[]})"));

  // One removal for each of the eight events. Unlike the old PreToolUse list, which registration
  // dropped, an event emptied here keeps its key with an empty list. A second call succeeds with a
  // count of 0.
  EXPECT_EQ(unregister_gemini_hook(profile.context), 8u);
  EXPECT_EQ(document()["hooks"]["SessionStart"], Json::array());
  EXPECT_EQ(document()["hooks"]["AfterTool"].size(), 3u);
  EXPECT_EQ(unregister_gemini_hook(profile.context), 0u);
}

TEST_F(GeminiHooks, UnregisterCountsBareHooksAndGroups) {
  spit(path(), R"({"hooks":{"BeforeTool":[{"command":"tindrel-hook --source gemini"},
      {"hooks":[{"command":"mewlark-hook --source gemini"},{"command":"MEWLARK-HOOK --SOURCE GEMINI"}]}]}})");
  // The count is of commands, not groups: one bare hook plus two inside the group makes 3. The
  // earlier relay name and the upper-case spelling both match, and the group goes once it is
  // empty.
  EXPECT_EQ(unregister_gemini_hook(profile.context), 3u);
  EXPECT_EQ(document()["hooks"]["BeforeTool"], Json::array());
}

TEST_F(GeminiHooks, StatusAcceptsOnlyCatchAllMatchers) {
  ASSERT_TRUE(register_gemini_hook(profile.context));
  Json doc = document();
  doc["hooks"]["BeforeTool"][0]["matcher"] = "*";
  spit(path(), doc.dump());
  EXPECT_TRUE(is_gemini_hook_registered(profile.context));
  // A matcher that names one tool would miss the others, so a single narrowed event makes the
  // whole status false although the remaining events are still right.
  doc["hooks"]["BeforeTool"][0]["matcher"] = "Bash";
  spit(path(), doc.dump());
  EXPECT_FALSE(is_gemini_hook_registered(profile.context));
  // A bare hook object directly in the list does not count.
  doc["hooks"]["BeforeTool"] = Json::array({doc["hooks"]["AfterTool"][0]["hooks"][0]});
  spit(path(), doc.dump());
  // The copied command is the very one registration wrote, so only the missing group around it
  // makes the status false.
  EXPECT_FALSE(is_gemini_hook_registered(profile.context));
}

TEST_F(GeminiHooks, BadDocumentsAreLeftUntouched) {
  // Each text breaks the expected shape one level deeper: the root, the hooks member, then one
  // event's list. The message names the level that failed.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "settings.json schema unexpected: settings root is not a JSON object"},
      {R"({"hooks":"x"})", "settings.json schema unexpected: settings.hooks is not a JSON object"},
      {R"({"hooks":{"AfterAgent":{"a":1}}})", "settings.json schema unexpected: hooks.AfterAgent is not an array"},
  };
  for (const auto& [text, error] : cases) {
    expect_refused_untouched(path(), text, error, [&] { return register_gemini_hook(profile.context); });
  }
  // Comments are read as Gemini CLI reads them, and kept; a trailing comma is no more its JSON
  // than ours.
  spit(path(), "{\"theme\": \"dark\",}");
  auto trailing = register_gemini_hook(profile.context);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(display_hook_config_error(trailing.error()).starts_with("invalid JSON: "));
  EXPECT_EQ(slurp(path()), "{\"theme\": \"dark\",}");
  const std::string commented = "{\n  // my settings\n  \"theme\": \"dark\" /* mine */\n}\n";
  spit(path(), commented);
  profile.context.app_data_dir = profile.dir.path() / "app";
  ASSERT_TRUE(register_gemini_hook(profile.context));
  EXPECT_TRUE(is_gemini_hook_registered(profile.context));
  // The comma after "dark" is new, because a hooks member now follows it; the comment above it is
  // unmoved.
  EXPECT_TRUE(slurp(path()).starts_with("{\n  // my settings\n  \"theme\": \"dark\","));
  ASSERT_TRUE(unregister_gemini_hook(profile.context));
  // Unregistering has to take back that comma and the whole hooks member, leaving the exact bytes
  // the user had.
  EXPECT_EQ(slurp(path()), commented);
}

// Gemini CLI drops a comment by blanking it, but keeps in it every character JavaScript counts
// as white space or a line end, which its JSON reader then refuses: it does not start. Such a
// file is refused in words and left as it is; comments it can read are kept.
TEST_F(GeminiHooks, CommentsGeminiCannotReadAreRefusedInWords) {
  struct Case {
    const char* name;
    std::string in_comment;
    bool gemini_reads;
  };
  const Case cases[] = {
      {"vertical tab", "\v", false},
      {"form feed", "\f", false},
      {"no-break space", "\xC2\xA0", false},
      {"line separator", "\xE2\x80\xA8", false},
      {"paragraph separator", "\xE2\x80\xA9", false},
      {"ideographic space", "\xE3\x80\x80", false},
      {"byte-order mark", "\xEF\xBB\xBF", false},
      {"en quad", "\xE2\x80\x80", false},
      {"tab", "\t", true},
      {"carriage return", "\r", true},
      {"next line (not JavaScript white space)", "\xC2\x85", true},
      {"zero-width space (not white space)", "\xE2\x80\x8B", true},
      {"a byte that is not UTF-8", "\xFF", true},
  };
  profile.context.app_data_dir = profile.dir.path() / "app";
  for (const Case& c : cases) {
    // Each character is tried in a line comment and in a block comment, so the 13 cases make 26
    // documents.
    for (const std::string& text : {"{\n  // mine:" + c.in_comment + "end\n  \"theme\": \"dark\"\n}\n",
                                    "{ /* mine:" + c.in_comment + " */ \"theme\": \"dark\" }"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + text);
      spit(path(), text);
      auto registered = register_gemini_hook(profile.context);
      EXPECT_EQ(registered.has_value(), c.gemini_reads);
      if (c.gemini_reads) {
        EXPECT_TRUE(is_gemini_hook_registered(profile.context));
        ASSERT_TRUE(unregister_gemini_hook(profile.context));
      } else {
        ASSERT_FALSE(registered);
        const std::string error = display_hook_config_error(registered.error());
        EXPECT_TRUE(error.starts_with("invalid JSON: ")) << error;
        EXPECT_NE(error.find("comment"), std::string::npos) << error;
        EXPECT_FALSE(is_gemini_hook_registered(profile.context));
      }
      // One check serves both branches: an accepted file has been registered and unregistered and
      // must be back to its bytes, a refused one must not have been written at all.
      EXPECT_EQ(slurp(path()), text);
    }
  }
  spit(path(), "{\n  // a\vb\n}\n");
  auto refused = register_gemini_hook(profile.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_hook_config_error(refused.error()),
            "invalid JSON: the comment at line 2, column 7 holds U+000B, which Gemini CLI keeps when it reads past "
            "comments, so it cannot read this file; remove that character");
}

TEST(GeminiHookCommand, BothForms) {
  // Inside PowerShell's single quotes an apostrophe is written twice, so O'Neil becomes O''Neil.
  // The leading & makes PowerShell run the quoted string instead of printing it.
  EXPECT_EQ(gemini_hook_command("C:\\O'Neil\\mewlark-hook.exe", CommandStyle::Windows),
            "& 'C:\\O''Neil\\mewlark-hook.exe' --source gemini");
  EXPECT_EQ(gemini_hook_command(kPosixRelay, CommandStyle::Posix),
            "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook' --source gemini");
}

}  // namespace
}  // namespace mewlark::agents
