// config.toml edits: only our lines change, tables are found however they are written, and
// no edit leaves a file that is not TOML.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/toml_lines.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One edit of the feature switch: the file before, the whole file expected after, and whether the
// call must report a change. Rows that are already right have equal texts and changed = false.
struct FeatureCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::string after;
  bool changed;
};

TEST(CodexFeatureSwitch, GoldenEdits) {
  // A missing switch goes directly under the [features] header, ahead of the user's keys, so it
  // cannot land in the table that follows. An absent table is appended after one blank line, and
  // the file keeps its own ending: a text without a final line feed still has none afterwards. A
  // switch that is off has its line rewritten in place with any comment kept, and added lines take
  // the file's CRLF ends.
  const FeatureCase cases[] = {
      {"missing file", std::nullopt, "[features]\nhooks = true\n", true},
      {"codex_hooks line stays", "[features]\ncodex_hooks = false\n", "[features]\nhooks = true\ncodex_hooks = false\n",
       true},
      {"switch off", "[features]\nhooks=false\nother = 1\n", "[features]\nhooks = true\nother = 1\n", true},
      {"upper-case key is not the switch", "[features]\nHOOKS = true\n", "[features]\nhooks = true\nHOOKS = true\n", true},
      {"longer key is not the switch", "[features]\nhooks_extra = 1\n", "[features]\nhooks = true\nhooks_extra = 1\n",
       true},
      {"indented switch is right", "[features]\n  hooks = true\n", "[features]\n  hooks = true\n", false},
      {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n[features]\nhooks = true", true},
      {"trailing blank lines stay last", "a = 1\n\n\n", "a = 1\n\n[features]\nhooks = true\n\n\n", true},
      {"switch off with a comment", "[features]\nhooks = false  # mine\n", "[features]\nhooks = true  # mine\n", true},
      {"switch on with a comment", "[features]\nhooks = true  # mine\n", "[features]\nhooks = true  # mine\n", false},
      {"other tables first", "[a]\nx = 1\n\n[features]\ny = 2\n[b]\nhooks = false\n",
       "[a]\nx = 1\n\n[features]\nhooks = true\ny = 2\n[b]\nhooks = false\n", true},
      {"header written with spaces", "[ features ]\nx = 1\n", "[ features ]\nhooks = true\nx = 1\n", true},
      {"header with a comment", "[features] # mine\n", "[features] # mine\nhooks = true\n", true},
      {"byte-order mark before the header", "\xEF\xBB\xBF[features]\n", "\xEF\xBB\xBF[features]\nhooks = true\n", true},
      {"quoted header", "[\"features\"]\nhooks = false\n", "[\"features\"]\nhooks = true\n", true},
      {"CRLF file already right", "a = 1\r\n[features]\r\nhooks = true\r\n", "a = 1\r\n[features]\r\nhooks = true\r\n",
       false},
      {"CRLF file rewritten", "a = 1\r\n[features]\r\nhooks = false\r\n", "a = 1\r\n[features]\r\nhooks = true\r\n",
       true},
      {"CRLF table appended", "a = 1\r\n", "a = 1\r\n\r\n[features]\r\nhooks = true\r\n", true},
      {"multi-line text is not a key", "[features]\nnote = \"\"\"\nhooks = false\n[x]\n\"\"\"\n",
       "[features]\nhooks = true\nnote = \"\"\"\nhooks = false\n[x]\n\"\"\"\n", true},
      {"inline table already on", "features = { hooks = true }\n", "features = { hooks = true }\n", false},
      {"dotted keys already on", "features.hooks = true\n", "features.hooks = true\n", false},
  };
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / ".codex" / "config.toml";
    // For the missing-file row the test makes neither config.toml nor its .codex directory, so the
    // call itself has to create what it needs.
    if (c.before) spit(path, *c.before);
    auto changed = ensure_codex_hooks_feature(path);
    // Two separate answers: the result holds a value when the call succeeded, and that value says
    // whether the text had to change.
    ASSERT_TRUE(changed) << display_hook_config_error(changed.error());
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(slurp(path), c.after);
  }
}

TEST(CodexFeatureSwitch, RefusesEditsThatCannotStayToml) {
  struct Case {
    const char* before;
    const char* error_start;
  };
  // The quoted "hooks" key is not recognized as the switch line, so a second hooks key would be
  // added beside it. TOML forbids duplicate keys, and reading the edited text again before storing
  // it is what turns this row into a refusal. Mixed line ends are refused even though the text is
  // valid TOML.
  const Case cases[] = {
      {"[features\nhooks = true\n", "config.toml is not valid TOML: "},
      {"features = { hooks = false }\n", "config.toml not changed: [features] is written as an inline table"},
      {"[features]\n\"hooks\" = false\n", "config.toml not changed: the edit would not be valid TOML: "},
      {"a = \"\xff\"\n", "io error: "},
      {"a = 1\r\nb = 2\n", "config.toml not changed: its lines end in different ways"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    spit(path, c.before);
    auto changed = ensure_codex_hooks_feature(path);
    ASSERT_FALSE(changed) << c.before;
    // Only the start is compared, as the rest of some messages is the TOML reader's own wording.
    EXPECT_TRUE(display_hook_config_error(changed.error()).starts_with(c.error_start))
        << display_hook_config_error(changed.error());
    EXPECT_EQ(slurp(path), c.before);
  }
  TempDir dir;
  // A directory in the file's place makes the read fail, which must come back as an Io error and
  // not count as a missing file that may be created.
  fs::create_directories(dir.path() / "config.toml");
  auto unreadable = ensure_codex_hooks_feature(dir.path() / "config.toml");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, HookConfigError::Kind::Io);
}

TEST(CodexFeatureSwitch, HealthReading) {
  struct Case {
    const char* text;
    bool on;
  };
  // A text that parses is judged by its meaning, so a spaced header or a dotted key counts as on
  // and the string "true" does not. A text that is not TOML falls back to reading lines, which is
  // how the upper-case TRUE, no TOML boolean, still counts as on.
  const Case cases[] = {
      {"[features]\nhooks = true\n", true},
      {"[features]\nhooks = TRUE\n", true},
      {"[features]\nhooks = true # note\n", true},  // as Codex reads it
      {"[features]\nhooks = \"true\"\n", false},
      {"[features]\nhooks_x = 1\nhooks = true\n", true},
      {"[features]\nhooks = false\nhooks = true\n", false},  // not TOML: the lines alone, first decides
      {"[features]\n", false},
      {"[other]\nhooks = true\n", false},
      {"[ features ]\nhooks = true\n", true},
      {"features.hooks = true\n", true},
      {"[ features ]\nhooks = true\n[x\n", false},  // not TOML and not "[features]" as written
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_feature_switch_on(c.text), c.on) << c.text;
}

// Runs registration in a profile of its own and works out the expected header and hash from the
// hooks.json that registration wrote. Each test therefore registers once before it calls
// document() or hash(), and may then replace config.toml with the text it wants to try.
class CodexTrust : public ::testing::Test {
 protected:
  fs::path hooks() { return codex_hooks_path(profile.dir.path()); }
  fs::path config() { return codex_config_path(profile.dir.path()); }
  Json document() { return Json::parse(slurp(hooks())); }
  // The two zeros pick the first group and its first hook, the same entry that hash() reads.
  std::string header(std::string_view event) { return codex_state_header(codex_hook_state_key(hooks(), event, 0, 0)); }
  std::string hash(std::string_view event) {
    // The parsed document needs a name of its own: group refers into it, and would dangle if it
    // were taken from the temporary that document() returns.
    Json doc = document();
    const Json& group = doc["hooks"][std::string(event)][0];
    // Dereferenced unchecked, so the event must already stand in hooks.json with at least one
    // group and one hook.
    return *codex_hook_trust_hash(event, group, group["hooks"][0]);
  }
  Profile profile;
};

TEST_F(CodexTrust, ExistingTablesAreUpdatedInPlaceWhateverTheirHeaderForm) {
  ASSERT_TRUE(register_codex_hook(profile.context));
  const std::string key = codex_hook_state_key(hooks(), "SessionStart", 0, 0);
  // The user's own text, one table written with double quotes and spaces, stale and disabled.
  std::string before = "model = \"o3\"\n\n[features]\nhooks = true\n\n[ hooks.state.\"" + key +
                       "\" ]  # mine\nnote = 1\nenabled=false\ntrusted_hash = \"sha256:old\"\nlast = 2\n";
  spit(config(), before);
  ASSERT_EQ(register_codex_hook(profile.context), true);
  std::string text = slurp(config());
  // In the existing table only the two values change: note, last, the header's spacing and its
  // comment all survive, and the keys keep their places. The events that have no table yet are
  // appended after it, beginning with UserPromptSubmit.
  EXPECT_TRUE(text.starts_with("model = \"o3\"\n\n[features]\nhooks = true\n\n[ hooks.state.\"" + key +
                               "\" ]  # mine\nnote = 1\nenabled = true\ntrusted_hash = \"" + hash("SessionStart") +
                               "\"\nlast = 2\n\n" + header("UserPromptSubmit") + "\n"))
      << text;
  EXPECT_EQ(text.find(header("SessionStart")), std::string::npos);  // never appended a second time
  EXPECT_TRUE(check_codex_hooks(profile.context).runnable);

  // A table without the keys gets them as its last lines.
  spit(config(), "[features]\nhooks = true\n" + header("Stop") + "\nx = 1\n[other]\n");
  ASSERT_TRUE(register_codex_hook(profile.context));
  // The new keys must stand before [other]; one line further down they would belong to that table
  // and the hook would stay without trust.
  EXPECT_NE(slurp(config()).find(header("Stop") + "\nx = 1\nenabled = true\ntrusted_hash = \"" + hash("Stop") +
                                 "\"\n[other]\n"),
            std::string::npos);
}

TEST_F(CodexTrust, SettledFileIsNotWrittenInEitherLineEnds) {
  ASSERT_TRUE(register_codex_hook(profile.context));
  const std::string settled = slurp(config());
  const auto stamp = fs::last_write_time(config());
  // Moving the time back an hour makes a rewrite visible even where file times are coarse, since a
  // new write would stamp the present time.
  fs::last_write_time(config(), stamp - std::chrono::hours(1));
  ASSERT_TRUE(register_codex_hook(profile.context));
  EXPECT_EQ(fs::last_write_time(config()), stamp - std::chrono::hours(1));

  std::string crlf;
  // Turns each line feed into CR LF, so the same settled content is tried with the other line
  // ends.
  for (char c : settled) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  spit(config(), crlf);
  // Comparing with false checks two things at once: the call succeeded, and it found nothing to
  // change. The switch and the trust tables are called separately so that each one is shown to
  // leave CRLF text alone.
  EXPECT_EQ(ensure_codex_hooks_feature(config()), false);
  EXPECT_EQ(slurp(config()), crlf);
  EXPECT_EQ(ensure_codex_hook_trust(config(), hooks(), document(), kPosixRelay), false);
  EXPECT_EQ(slurp(config()), crlf);
}

TEST_F(CodexTrust, TablesWrittenInlineAreNeverAppendedAgain) {
  ASSERT_TRUE(register_codex_hook(profile.context));
  const std::string key = codex_hook_state_key(hooks(), "Stop", 0, 0);
  // The same key as the appended header would name, but written as an inline value that is already
  // enabled with the right hash. Appending [hooks.state...] for it as well would define one table
  // twice, which TOML rejects.
  std::string inline_table = "[hooks.state]\n'" + key + "' = { enabled = true, trusted_hash = \"" + hash("Stop") + "\" }\n";
  spit(config(), "[features]\nhooks = true\n" + inline_table);
  ASSERT_TRUE(register_codex_hook(profile.context));
  std::string text = slurp(config());
  EXPECT_EQ(text.find(header("Stop")), std::string::npos);
  // The events without any entry still get their tables, so an inline one that is in order does
  // not hold up the others.
  EXPECT_NE(text.find(header("PreToolUse")), std::string::npos);

  // Out of date and not editable line by line: refused, the file stays as it was.
  std::string stale = "[features]\nhooks = true\n[hooks.state]\n'" + key + "' = { enabled = false }\n";
  spit(config(), stale);
  auto refused = register_codex_hook(profile.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_hook_config_error(refused.error()),
            "config.toml not changed: " + header("Stop") +
                " is written as an inline table or with dotted keys; set it there by hand");
  EXPECT_EQ(slurp(config()), stale);
}

// The text written must read as exactly the document meant: the user's settings as they were
// and nothing but the feature switch and the trust of our hooks changed. A mis-edit anywhere,
// among the switches and the state tables too, leaves the file as it was.
TEST_F(CodexTrust, ATextThatIsNotTheDocumentMeantIsNeverWritten) {
  ASSERT_TRUE(register_codex_hook(profile.context));
  const std::string before = "[features]\ncodex_hooks = false\nweb = true\n";
  spit(config(), before);
  // Planning only works out the new text. The file still holds the old one, which the check after
  // each refused store relies on.
  auto planned = plan_codex_config_edit(config(), hooks(), document(), kPosixRelay);
  ASSERT_TRUE(planned) << display_hook_config_error(planned.error());
  EXPECT_NE(planned->after.find("codex_hooks = false\n"), std::string::npos) << planned->after;
  // Edits the first match only. In the planned text the first "hooks = true" is the switch itself,
  // as it is inserted above the codex_hooks line. A pattern that is not found yields an empty
  // string, which the loop rejects, so no case can pass without having altered anything.
  auto replaced = [&](std::string from, std::string to) {
    std::string text = planned->after;
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
  };
  // Group 5 does not exist in the registered hooks, so a table under this key is trust for
  // something that was never registered.
  const std::string stray_key = codex_hook_state_key(hooks(), "Stop", 5, 0);
  const std::pair<const char*, std::string> cases[] = {
      {"a setting of the user's dropped", replaced("web = true\n", "")},
      {"the feature's earlier name dropped", replaced("codex_hooks = false\n", "")},
      {"the feature's earlier name changed", replaced("codex_hooks = false", "codex_hooks = true")},
      {"the switch left off", replaced("hooks = true", "hooks = false")},
      {"a table for no hook of ours", planned->after + "\n" + codex_state_header(stray_key) + "\nenabled = true\n"},
      {"a key added to a table of ours", replaced("enabled = true\n", "enabled = true\nextra = 1\n")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(text.empty());
    // A copy, because the untouched plan is stored after the loop.
    CodexConfigEdit edit = *planned;
    edit.after = text;
    auto stored = store_codex_config_edit(config(), edit);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, HookConfigError::Kind::Refused);
    EXPECT_NE(display_hook_config_error(stored.error()).find("nothing was written"), std::string::npos);
    EXPECT_EQ(slurp(config()), before);
  }
  // The same plan with its own text is accepted, which shows that the refusals above came from the
  // altered text and not from the plan or the file.
  ASSERT_TRUE(store_codex_config_edit(config(), *planned));
  EXPECT_EQ(slurp(config()), planned->after);
}

TEST(TomlLines, SectionHelpers) {
  // Both kinds of line end are dropped, and the final line feed does not produce an empty last
  // line.
  std::vector<std::string> lines = split_toml_lines("a\r\n[x]\nenabled=false\nenabledx = 1\n[y]\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "[x]", "enabled=false", "enabledx = 1", "[y]"}));
  // The range is half open: 2 to 4 covers the two lines under [x] and stops before [y]. False
  // means an existing line was replaced, true that one was inserted at the end of the range, here
  // at index 4, which pushes [y] to 5. The name must match whole, so enabledx is left alone.
  EXPECT_EQ(set_toml_key(lines, 2, 4, "enabled", "true"), false);
  EXPECT_EQ(set_toml_key(lines, 2, 4, "trusted_hash", "\"h\""), true);
  EXPECT_EQ(join_toml_lines_as(lines, "\n"), "a\n[x]\nenabled = true\nenabledx = 1\ntrusted_hash = \"h\"\n[y]\n");
  EXPECT_EQ(split_toml_lines(""), std::vector<std::string>{});
  EXPECT_EQ(join_toml_lines_as({}, ""), "");
}

// The tail closes the chain: repeated("a.", 3, "a") gives "a.a.a.a", a path of four levels, one
// more than the count.
std::string repeated(std::string_view unit, size_t times, std::string_view tail = "") {
  std::string out;
  out.reserve(unit.size() * times + tail.size());
  for (size_t i = 0; i < times; ++i) out += unit;
  return out += tail;
}

// The TOML reader recurses over nesting (and frees its tree recursively): nesting beyond the
// limit is refused before it is read, whichever way it is written; ordinary depth still reads.
TEST(TomlLines, NestingIsBoundedBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::string deep_key = repeated("a.", 200, "a = 1\n");
  // A path of 127 units plus the last name is 128 levels and is accepted; 128 units make 129 and
  // are refused. Header and key add up: 100 levels in the header and 30 in the key give 130,
  // though either would pass alone. Arrays and inline tables count as levels too, while dots in
  // strings, comments and numbers do not.
  const Case cases[] = {
      {"dotted key at the limit", repeated("a.", 127, "a = 1\n"), true},
      {"dotted key past the limit", repeated("a.", 128, "a = 1\n"), false},
      {"header past the limit", "[" + repeated("a.", 128, "a]\nx = 1\n"), false},
      {"header and key together", "[" + repeated("a.", 99, "a]\n") + repeated("b.", 29, "b = 1\n"), false},
      {"nested arrays", "x = " + repeated("[", 130) + repeated("]", 130) + "\n", false},
      {"nested inline tables", "x = " + repeated("{ y = ", 130, "1") + repeated(" }", 130) + "\n", false},
      {"dots inside strings and comments", "'" + repeated("a.", 300, "'") + " = \"" + repeated(".", 300) +
                                                "\" # " + repeated("a.", 300) + "\n",
       true},
      {"dots in values", "x = [" + repeated("1.5, ", 300, "2.5]") + "\n", true},
      {"multi-line string hides a deep key", "x = \"\"\"\n" + deep_key + "\"\"\"\n", true},
      {"codex state table", "[hooks.state.'/h/.codex/hooks.json:stop:0:0']\nenabled = true\n", true},
  };
  for (const Case& c : cases) {
    auto parsed = TomlDocument::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name << ": " << (parsed ? "" : parsed.error());
  }
  auto refused = TomlDocument::parse("x = 1\n" + deep_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tables or values nested deeper than 128 levels (line 2)");
}

// A config.toml with a table tens of thousands of levels deep, reached whatever stands before
// it (a byte-order mark, blanks, comments, CRLF line ends, strings the reader closes in its own
// way): registration refuses and writes nothing, and every read-only check answers instead of
// crashing. The TOML reader would build the deep tree for each of these texts.
TEST(CodexDeepConfig, RegisterAndHealthSurviveHugeNestingWhateverPrecedesIt) {
  // 99,999 units and the final name make 100,000 levels.
  const std::string deep_path = repeated("a.", 99'999, "a");
  struct Case {
    const char* name;
    std::string text;
  };
  // The quote rows matter because TOML lets one or two extra quotes stand directly before the
  // closing three. In '''a'''' the string is a' and ends after the fourth quote; a scan that
  // stopped at the third would take the fourth for the start of a new string and miss the deep key
  // behind it.
  const Case cases[] = {
      {"dotted key in a table", "[features]\nhooks = true\n\n[x]\n" + deep_path + " = 1\n"},
      {"20,000 levels behind a byte-order mark", "\xEF\xBB\xBF[" + repeated("a.", 19'999, "a]\n")},
      {"byte-order mark before a header", "\xEF\xBB\xBF[" + deep_path + "]\n"},
      {"byte-order mark and blanks", "\xEF\xBB\xBF \t[" + deep_path + "]\nx = 1\n"},
      {"comment and CRLF line ends", "# mine\r\n[features]\r\nhooks = true\r\n\r\n  [" + deep_path + "]\r\n"},
      {"array of tables", "[[" + deep_path + "]]\n"},
      {"four quotes close a multi-line string", "x = ['''a'''', {" + deep_path + " = 1}]\n"},
      {"five quotes close a multi-line string", "x = [\"\"\"a\"\"\"\"\", {" + deep_path + " = 1}]\n"},
      {"escaped line end in a one-line string", "x = \"a\\\n[" + deep_path + "]\n"},
      {"header after a fault on its line", "x = 1 [" + deep_path + "]\n"},
      {"dotted key inside an inline table", "x = {" + deep_path + " = 1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    const fs::path config = codex_config_path(profile.dir.path());
    spit(config, c.text);

    auto registered = register_codex_hook(profile.context);
    ASSERT_FALSE(registered);
    EXPECT_TRUE(display_hook_config_error(registered.error()).starts_with("config.toml is not valid TOML: "))
        << display_hook_config_error(registered.error());
    // The config is checked before hooks.json is written, so a refused registration does not leave
    // a hook file behind without its trust entries.
    EXPECT_FALSE(fs::exists(codex_hooks_path(profile.dir.path())));

    EXPECT_FALSE(is_codex_hook_registered(profile.context));
    // The report is about hooks.json, which the refused registration never created, and not about
    // the config.
    EXPECT_EQ(check_codex_hooks(profile.context).message, "Codex hooks.json not found.");
    EXPECT_EQ(repair_codex_hook_trust_on_startup(profile.context), CodexTrustRepair::NotNeeded);
    (void)codex_feature_switch_on(c.text);
    // Checked last, so it covers the registration and all the checks after it: none of them may
    // touch the user's text.
    EXPECT_EQ(slurp(config), c.text);
  }
}

}  // namespace
}  // namespace mewlark::agents
