/*
 * Exercises the edits made to Claude Code's settings file: adding the hook groups, taking them
 * out, reporting whether they are in force, and carrying the terminal-title variable along. The
 * tests write a document into a temporary profile, call the function under test, then read the
 * file back from disk, so they judge what was stored and not only what was returned. Two rules run
 * through them: entries of the user survive, and a refused edit leaves the file byte for byte as
 * it was. The title tests also check a separate record in the app data folder, which decides
 * whether the variable may be removed.
 */
#include "mewlark/agents/claude_code_hooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_document_edit.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;

Json J(const std::string& text) { return Json::parse(text); }

// Gives each test its own profile folder and fake environment. `scoped_env` refers to `env`, so it
// must stay declared after it: members are destroyed in reverse order, and the scope then ends
// while the fake still exists. document() parses the file anew on each call, so a Json taken
// earlier doesn't follow later writes.
class ClaudeHooks : public ::testing::Test {
 protected:
  Json document() { return J(slurp(path())); }
  std::filesystem::path path() { return claude_settings_path(profile.dir.path()); }
  // `doc` is const, and operator[] on a const Json must not be given a key that is absent, so
  // `event` has to be present under "hooks". Each group adds 0 or 1, the bool from the recogniser.
  size_t own_groups(const Json& doc, std::string_view event) {
    size_t count = 0;
    for (const Json& group : doc["hooks"][std::string(event)]) count += is_own_claude_hook_group(group);
    return count;
  }

  FakeEnv env;
  ScopedEnv scoped_env{env};
  Profile profile;
};

TEST_F(ClaudeHooks, RegisterIntoMissingFileThenAgain) {
  EXPECT_FALSE(is_claude_code_hook_registered(profile.context));
  ASSERT_EQ(register_claude_code_hook(profile.context), true);
  Json doc = document();
  EXPECT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["hooks"].size(), 10u);
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    const Json& groups = doc["hooks"][std::string(event)];
    ASSERT_EQ(groups.size(), 1u) << event;
    EXPECT_EQ(groups[0]["matcher"], claude_hook_matcher(event));
    // The stored command first tests that the relay is executable and otherwise exits 0, so a
    // relay that has been removed doesn't make the hook fail. The whole list is compared, so an
    // extra member or a second hook in the group would fail here.
    EXPECT_EQ(groups[0]["hooks"],
              J(R"([{"command":"[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook'",)"
                R"("type":"command"}])"));
  }
  EXPECT_TRUE(is_claude_code_hook_registered(profile.context));

  // Registering twice has to replace our groups, not append to them; a second copy in any event
  // would make the documents differ.
  ASSERT_EQ(register_claude_code_hook(profile.context), true);
  EXPECT_EQ(document(), doc);
}

TEST_F(ClaudeHooks, ReplacingOurGroupsIsLogged) {
  TempDir logs;
  log::PipelineConfig config;
  config.console = false;
  config.file_dir = logs.path();
  config.file_prefix = "test.log";
  {
    auto installed = log::install(config);
    ASSERT_TRUE(installed);
    ASSERT_TRUE(register_claude_code_hook(profile.context));
    ASSERT_TRUE(register_claude_code_hook(profile.context));
  }  // written out as it goes
  std::string written;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) written += slurp(file.path());
  // This has to come before the find/rfind comparison below: that one also holds when the text is
  // missing altogether, since both searches then give npos. Together they prove exactly one
  // occurrence.
  EXPECT_NE(written.find("mewlark_agents::claude_code: removed legacy Mewlark hook entries while registering"),
            std::string::npos)
      << written;
  // Logged once: the first registration replaced nothing.
  EXPECT_EQ(written.find("removed legacy"), written.rfind("removed legacy"));
}

TEST_F(ClaudeHooks, ForeignEntriesSurvive) {
  // Three forms of our own entries are mixed in with the user's: a relay named in capitals with a
  // Windows path, a group with just a "mewlark" marker, and one under an event we don't register
  // for. Registration replaces the first two, and the group running my-linter has to stay.
  spit(path(), R"({"model":"opus","hooks":{
      "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"my-linter"}]},
                    {"matcher":"*","hooks":[{"type":"command","command":"C:\\Old\\TINDREL-HOOK.exe"}]}],
      "Stop":[{"mewlark":true}],
      "Custom":[{"hooks":[{"command":"mewlark-hook"}]},{"hooks":[]}]}})");
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  Json doc = document();
  EXPECT_EQ(doc["model"], "opus");
  ASSERT_EQ(doc["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "my-linter");  // ahead of ours
  EXPECT_EQ(own_groups(doc, "PreToolUse"), 1u);
  EXPECT_EQ(doc["hooks"]["Stop"].size(), 1u);
  // Other events are cleaned only by unregistration.
  EXPECT_EQ(doc["hooks"]["Custom"].size(), 2u);

  // Eleven is one group for each of the ten registered events plus the mewlark-hook group under
  // "Custom", which registration had left in place.
  EXPECT_EQ(unregister_claude_code_hook(profile.context), 11u);
  doc = document();
  EXPECT_EQ(doc["hooks"]["PreToolUse"], J(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"my-linter"}]}])"));
  EXPECT_EQ(doc["hooks"]["Custom"], J(R"([{"hooks":[]}])"));  // an empty hooks list is never ours
  // An event whose list runs empty keeps its key with an empty array; unregistering doesn't prune
  // it.
  EXPECT_EQ(doc["hooks"]["Stop"], Json::array());
  EXPECT_EQ(doc["model"], "opus");

  // With nothing left to remove the count is 0 and the file must keep its exact bytes, so a second
  // call may not reformat it.
  std::string before = slurp(path());
  EXPECT_EQ(unregister_claude_code_hook(profile.context), 0u);
  EXPECT_EQ(slurp(path()), before);
}

// A missing file counts as nothing to remove and must not be created, whereas an existing but
// empty file is an error, because empty text is not JSON. A "hooks" member of the wrong type also
// gives 0 here, although registration refuses the same document.
TEST_F(ClaudeHooks, UnregisterMissingAndBlankFiles) {
  EXPECT_EQ(unregister_claude_code_hook(profile.context), 0u);
  EXPECT_FALSE(std::filesystem::exists(path()));
  spit(path(), "");
  auto blank = unregister_claude_code_hook(profile.context);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(display_hook_config_error(blank.error()).starts_with("invalid JSON: "));
  spit(path(), R"({"hooks":[]})");
  EXPECT_EQ(unregister_claude_code_hook(profile.context), 0u);
}

TEST_F(ClaudeHooks, BadDocumentsAreLeftUntouched) {
  // An existing member of the wrong type is refused instead of being replaced. That includes an
  // explicit null, which is not treated like an absent "hooks".
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "settings.json schema unexpected: settings root is not a JSON object"},
      {R"({"hooks":[]})", "settings.json schema unexpected: settings.hooks is not a JSON object"},
      {R"({"hooks":{"Stop":{}}})", "settings.json schema unexpected: settings.hooks.Stop is not an array"},
      {R"({"hooks":null})", "settings.json schema unexpected: settings.hooks is not a JSON object"},
  };
  for (const auto& [text, error] : cases) {
    expect_refused_untouched(path(), text, error, [&] { return register_claude_code_hook(profile.context); });
  }
  // Only strict JSON is accepted: a trailing comma, a comment and a leading byte-order mark each
  // stop the edit. Settings written with such extras are therefore left for the user to put right,
  // not rewritten without them.
  for (const std::string text : {"{\"a\":1,}", "{/*c*/}", "\xEF\xBB\xBF{}"}) {
    spit(path(), text);
    auto result = register_claude_code_hook(profile.context);
    ASSERT_FALSE(result);
    EXPECT_TRUE(display_hook_config_error(result.error()).starts_with("invalid JSON: "));
    EXPECT_EQ(slurp(path()), text);
  }
}

TEST_F(ClaudeHooks, RefusesWithoutTheProgramPath) {
  HookContext bare = profile.context;
  // A bare program name has no folder, so the command written could not point at a definite file.
  // The refusal has to come before any write, hence the check that no settings file appeared.
  bare.relay_path = "mewlark-hook";
  auto result = register_claude_code_hook(bare);
  ASSERT_FALSE(result);
  EXPECT_EQ(display_hook_config_error(result.error()),
            "cannot determine the path of mewlark-hook; Claude Code hooks not written");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ClaudeHooks, PowerShellSwitch) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    bool powershell;
  };
  // The rows fix the order of precedence. With nothing set the answer is true; a value is trimmed
  // and compared without regard to case, so " YES " is true, while a variable that is set but
  // empty is false. The TINDREL name counts only when neither MEWLARK name is set: "off" under the
  // MEWLARK name beats "yes" under the other.
  const Case cases[] = {
      {{}, true},
      {{{"MEWLARK_CLAUDE_HOOK_POWERSHELL", "0"}}, false},
      {{{"MEWLARK_CLAUDE_HOOK_POWERSHELL", " YES "}}, true},
      {{{"MEWLARK_CLAUDE_HOOK_POWERSHELL", ""}}, false},
      {{{"TINDREL_CLAUDE_HOOK_POWERSHELL", "yes"}}, true},
      {{{"MEWLARK_CLAUDE_HOOK_POWERSHELL", "off"}, {"TINDREL_CLAUDE_HOOK_POWERSHELL", "yes"}}, false},
      {{{"MEWLARK_CLAUDE_HOOK_USE_POWERSHELL", "false"}, {"TINDREL_CLAUDE_HOOK_POWERSHELL", "1"}}, false},
  };
  for (const auto& c : cases) {
    // A fresh fake for each row keeps one row's variables from leaking into the next; its scope
    // ends before the fake does.
    FakeEnv vars;
    for (const auto& [name, value] : c.vars) vars.set(name, value);
    ScopedEnv scoped(vars);
    EXPECT_EQ(claude_hook_uses_powershell(), c.powershell) << (c.vars.empty() ? "" : c.vars[0].first);
  }
}

TEST_F(ClaudeHooks, WindowsFormsAndTheStatusCheck) {
  // The two forms quote differently. PowerShell gets the path in single quotes, where a quote
  // inside is doubled, so O'Neil becomes O''Neil; the plain form uses double quotes and puts a
  // backslash before an inner one.
  EXPECT_EQ(claude_hook_command("C:\\Users\\O'Neil\\mewlark-hook.exe", ClaudeCommandForm::PowerShell),
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& "
            "'C:\\Users\\O''Neil\\mewlark-hook.exe'\"");
  EXPECT_EQ(claude_hook_command("C:\\a\"b\\mewlark-hook.exe", ClaudeCommandForm::Plain),
            "\"C:\\a\\\"b\\mewlark-hook.exe\"");

  HookContext windows{.profile_dir = profile.dir.path(), .relay_path = kWindowsRelay, .style = CommandStyle::Windows};
  // The switch is read both when the command is written and when the status is checked. The file
  // below therefore stops counting as registered once the variable is unset, without having
  // changed, and registering again brings it back in line.
  env.set("MEWLARK_CLAUDE_HOOK_POWERSHELL", "0");
  ASSERT_TRUE(register_claude_code_hook(windows));
  EXPECT_EQ(document()["hooks"]["Stop"][0]["hooks"][0]["command"], "\"C:\\Program Files\\Mewlark\\mewlark-hook.exe\"");
  EXPECT_TRUE(is_claude_code_hook_registered(windows));
  env.unset("MEWLARK_CLAUDE_HOOK_POWERSHELL");
  EXPECT_FALSE(is_claude_code_hook_registered(windows));  // the PowerShell form is in force now
  ASSERT_TRUE(register_claude_code_hook(windows));
  EXPECT_TRUE(is_claude_code_hook_registered(windows));
  EXPECT_FALSE(is_claude_code_hook_registered(profile.context));  // not the POSIX form
}

TEST_F(ClaudeHooks, StatusNeedsOurMatcherAndCurrentRelayName) {
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  Json doc = document();
  // One event with a foreign matcher is enough to make the whole status false, even though the
  // other events are intact.
  doc["hooks"]["PreToolUse"][0]["matcher"] = "*";
  spit(path(), doc.dump());
  EXPECT_FALSE(is_claude_code_hook_registered(profile.context));

  doc = document();
  // The matcher is put back first, so that the next failure can come only from the Stop command.
  // That command has both the tindrel name and the unguarded form; the steps after it try the
  // guard on its own, with the current name and another folder.
  doc["hooks"]["PreToolUse"][0]["matcher"] = claude_hook_matcher("PreToolUse");
  doc["hooks"]["Stop"][0]["hooks"][0]["command"] = "'/opt/tindrel/tindrel-hook'";
  spit(path(), doc.dump());
  EXPECT_FALSE(is_claude_code_hook_registered(profile.context));

  // The relay's folder does not matter; the form does: an earlier version's bare command stops
  // Claude Code once the relay is gone.
  doc["hooks"]["Stop"][0]["hooks"][0]["command"] = guarded_relay_command("/elsewhere/mewlark-hook", "");
  spit(path(), doc.dump());
  EXPECT_TRUE(is_claude_code_hook_registered(profile.context));
  doc["hooks"]["Stop"][0]["hooks"][0]["command"] = "'/elsewhere/mewlark-hook'";
  spit(path(), doc.dump());
  EXPECT_FALSE(is_claude_code_hook_registered(profile.context));
}

// The terminal-title variable that rides with our hooks while the title switch is on.
class ClaudeTitleEnv : public ClaudeHooks {
 protected:
  // `off` is copied only after the data folder is set, so the two contexts differ in nothing but
  // the title switch and share one record. The folder lies inside the temporary profile, which
  // keeps the record out of the real user's data.
  ClaudeTitleEnv() {
    on.disable_claude_title = true;
    on.app_data_dir = profile.dir.path() / "local" / "Mewlark";
    off = on;
    off.disable_claude_title = false;
  }
  // The variable's value, or "absent"; "no env" when the document has no env object.
  std::string title() {
    Json doc = document();
    if (!doc.contains("env")) return "no env";
    // dump() keeps the JSON quotes, so the string "1" reads as "\"1\"" here and could not be
    // mistaken for the number 1.
    return doc["env"].contains(kClaudeTitleEnvName) ? doc["env"][std::string(kClaudeTitleEnvName)].dump() : "absent";
  }
  // The record of the settings file says our variable is ours.
  bool remembered() {
    // A missing record, or one that doesn't list "env" under "own", means the variable is not ours
    // to remove. Both contexts use the same folder, so looking through `on` serves for `off` too.
    std::optional<Json> note = read_added_note(on.app_data_dir, path());
    return note && note->contains("own") && (*note)["own"].contains("env");
  }

  HookContext on = profile.context;
  HookContext off;
};

TEST_F(ClaudeTitleEnv, RidesWithOurHooksAndLeavesTheUsersEnvAlone) {
  struct Case {
    const char* before;  // the document before registering
    const char* after;   // its env after registering and unregistering again
  };
  // An env object that we had to create goes away again with our variable, but one that was there
  // before stays, even when it is empty: {} ends as "no env", while {"env":{}} ends as {"env":{}}.
  const Case cases[] = {
      {"{}", "no env"},
      {R"({"env":{}})", "{}"},
      {R"({"env":{"FOO":"bar"},"model":"opus"})", R"({"FOO":"bar"})"},
  };
  for (const Case& c : cases) {
    spit(path(), c.before);
    ASSERT_EQ(register_claude_code_hook(on), true) << c.before;
    EXPECT_EQ(title(), "\"1\"") << c.before;
    EXPECT_EQ(own_groups(document(), "Stop"), 1u);
    EXPECT_TRUE(is_claude_code_hook_registered(on));  // the variable is no problem to the status
    EXPECT_TRUE(remembered());

    // The count covers hook groups only; taking the variable out doesn't raise it to 11.
    ASSERT_EQ(unregister_claude_code_hook(on), 10u) << c.before;
    Json doc = document();
    EXPECT_EQ(doc.contains("env") ? doc["env"].dump() : "no env", c.after) << c.before;
    EXPECT_FALSE(remembered());
  }
  // Re-registering keeps one variable and the record.
  std::filesystem::remove(path());
  ASSERT_TRUE(register_claude_code_hook(on));
  ASSERT_TRUE(register_claude_code_hook(on));
  EXPECT_EQ(document()["env"], J(R"({"CLAUDE_CODE_DISABLE_TERMINAL_TITLE":"1"})"));
  // A document we created is in two-space form with sorted keys, and registering again keeps it so.
  EXPECT_EQ(slurp(path()), to_json_pretty(document()));
}

TEST_F(ClaudeTitleEnv, AValueTheUserSetIsNeverOurs) {
  // Set by the user before we registered, to our value or another: kept through register and unregister.
  for (const char* value : {"1", "0", "true"}) {
    // Doubled braces are fmt's escape for a literal brace; only the single pair {} takes the
    // value.
    const std::string text = fmt::format(R"({{"env":{{"CLAUDE_CODE_DISABLE_TERMINAL_TITLE":"{}","FOO":"x"}}}})", value);
    spit(path(), text);
    ASSERT_TRUE(register_claude_code_hook(on));
    EXPECT_EQ(title(), fmt::format("\"{}\"", value));
    // The variable was there before us, so no record is made even when its value equals the one we
    // would write. Without a record, neither the sync nor the unregistration below may touch it.
    EXPECT_FALSE(remembered());
    EXPECT_EQ(sync_claude_title_env(off), false);
    EXPECT_EQ(title(), fmt::format("\"{}\"", value));
    ASSERT_EQ(unregister_claude_code_hook(on), 10u);
    EXPECT_EQ(document()["env"], J(text)["env"]);
  }
  // Ours, then changed by the user: theirs from then on.
  std::filesystem::remove(path());
  ASSERT_TRUE(register_claude_code_hook(on));
  Json doc = document();
  doc["env"][std::string(kClaudeTitleEnvName)] = "0";
  spit(path(), to_json_pretty(doc));
  // Registering again finds "0" where our write had left "1", takes it as the user's choice and
  // drops the record. The unregistration that follows then leaves the variable alone.
  ASSERT_TRUE(register_claude_code_hook(on));
  EXPECT_EQ(title(), "\"0\"");
  EXPECT_FALSE(remembered());
  ASSERT_EQ(unregister_claude_code_hook(on), 10u);
  EXPECT_EQ(title(), "\"0\"");
}

// Our variable is ours only in the very file our write left, as it left it. A file the user put
// in its place, or rewrote, holds their variable, even with our value, and switching off (the
// integration, or the title switch alone) leaves it.
TEST_F(ClaudeTitleEnv, AFileTheUserReplacedKeepsTheirVariable) {
  // Holds the same value we write, so comparing the variable alone could not tell the user's from
  // ours.
  const std::string theirs = R"({"env":{"CLAUDE_CODE_DISABLE_TERMINAL_TITLE":"1","FOO":"bar"}})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> replace;
  };
  const Case cases[] = {
      {"saved by rename", [&](const std::filesystem::path& p) {
         // Writing beside the file and renaming over it puts a different file at the same path, as
         // editors that save this way do.
         spit(p.string() + ".new", theirs);
         std::filesystem::rename(p.string() + ".new", p);
       }},
      {"rewritten in place", [&](const std::filesystem::path& p) { spit(p, theirs); }},
      {"our very bytes, saved by rename", [&](const std::filesystem::path& p) {
         // The hardest case: the bytes are exactly ours, so content can't settle it and only the
         // file's having been replaced shows that the user saved it.
         const std::string ours = slurp(p);
         spit(p.string() + ".new", ours);
         std::filesystem::rename(p.string() + ".new", p);
       }},
  };
  using Off = HookResult<uint64_t> (*)(const HookContext&);
  // Both ways of switching off are brought to one signature so that the loop can run each against
  // every replacement. The unary plus turns the captureless lambda into a plain function pointer,
  // and the sync's bool becomes a count of 0 or 1.
  const std::pair<const char*, Off> offs[] = {
      {"integration off", unregister_claude_code_hook},
      {"title switch off",
       +[](const HookContext& c) -> HookResult<uint64_t> {
         auto synced = sync_claude_title_env(c);
         if (!synced) return std::unexpected(synced.error());
         return uint64_t{*synced};
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [off_name, switch_off] : offs) {
      SCOPED_TRACE(std::string(c.name) + ", " + off_name);
      std::filesystem::remove(path());
      ASSERT_TRUE(register_claude_code_hook(on));
      ASSERT_EQ(title(), "\"1\"");
      c.replace(path());
      const std::string replaced = slurp(path());
      // Unregistering is tried with the title switch still on, so that only the integration goes
      // off; the sync needs `off`, since the switch itself is what changes there. The assertion
      // asks only that the call succeeded, not how much it removed.
      ASSERT_TRUE(switch_off(std::string_view(off_name) == "integration off" ? on : off));
      EXPECT_EQ(title(), "\"1\"") << slurp(path());
      // Bytes are compared only where the replacement was `theirs`, which has no hooks of ours to
      // take out. The third replacement still holds our groups, so unregistering may rewrite that
      // file.
      if (replaced == theirs) { EXPECT_EQ(slurp(path()), theirs); }
    }
  }
}

// The consent dialog shows what switching on writes: the preview comes from the same edit, so
// each group it shows is the one the file then holds at the end of that event's list, byte for
// byte as JSON, and the title variable shows exactly when it goes in. Nothing is written.
TEST_F(ClaudeTitleEnv, ThePreviewIsWhatSwitchingOnWrites) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool title;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"no file, title switch off", std::nullopt, false},
      {"the user's hook stays ahead of ours",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"echo mine"}]}]}})", true},
      {"the text the user added after our earlier command is kept",
       R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"'/old/mewlark-hook' 2>>~/hook.log"}]}]}})",
       true},
      {"the user's own title variable", R"({"env":{"CLAUDE_CODE_DISABLE_TERMINAL_TITLE":"0"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    // The record from the previous case must go too, or the title variable of one case could be
    // judged by the write of another.
    std::filesystem::remove_all(on.app_data_dir);
    if (c.before) spit(path(), *c.before);
    const HookContext context = c.title ? on : off;
    auto preview = preview_claude_code_hook(context);
    ASSERT_TRUE(preview) << display_hook_config_error(preview.error());
    // The preview may neither create a missing file nor touch an existing one; this has to be
    // checked before the registration below writes for real.
    EXPECT_EQ(std::filesystem::exists(path()), c.before.has_value());
    if (c.before) { EXPECT_EQ(slurp(path()), *c.before); }

    ASSERT_TRUE(register_claude_code_hook(context));
    const Json doc = document();
    std::vector<std::string> lines;
    // The bound is <= so that a trailing newline shows up as an extra empty line instead of
    // passing unseen. For "a\nb", size 3, `at` goes 0, 2, 4 and gives two lines; "a\n" gives "a"
    // and an empty one.
    for (size_t at = 0; at <= preview->size();) {
      const size_t end = std::min(preview->find('\n', at), preview->size());
      lines.push_back(preview->substr(at, end - at));
      at = end + 1;
    }
    // Twelve lines: the opening of "hooks", one for each of the ten events, and the closing line,
    // which also carries the title variable when it is to be added.
    ASSERT_EQ(lines.size(), 12u) << *preview;
    EXPECT_EQ(lines[0], "\"hooks\": {");
    for (size_t i = 0; i < CLAUDE_HOOK_EVENTS.size(); ++i) {
      const Json& groups = doc["hooks"][std::string(CLAUDE_HOOK_EVENTS[i])];
      // groups.back() is our group, since registration puts it after the user's. An event with
      // other entries shows "…, " in their place, and the last event has no comma, as JSON
      // requires.
      EXPECT_EQ(lines[i + 1], fmt::format("  \"{}\": [{}{}]{}", CLAUDE_HOOK_EVENTS[i], groups.size() > 1 ? "…, " : "",
                                          groups.back().dump(), i + 1 < CLAUDE_HOOK_EVENTS.size() ? "," : ""));
    }
    // The text "TITLE" occurs only in the case where the user has set the variable; there it must
    // be neither shown nor overwritten, and the file keeps "0".
    const bool added = c.title && !(c.before && c.before->find("TITLE") != std::string::npos);
    EXPECT_EQ(lines[11], added ? R"(}, "env": {"CLAUDE_CODE_DISABLE_TERMINAL_TITLE": "1"})" : "}");
    // The whole reads as the members of one object ("…, " standing for entries that stay).
    std::string members = *preview;
    for (size_t at = members.find("…, "); at != std::string::npos; at = members.find("…, "))
      members.erase(at, std::string_view("…, ").size());
    EXPECT_TRUE(parse_json("{" + members + "}").has_value()) << *preview;
    EXPECT_EQ(title(), !c.title ? "no env" : added ? "\"1\"" : "\"0\"");
    if (c.before && c.before->find("hook.log") != std::string::npos) {
      // The old relay path is replaced, but the redirection the user had put after it has to
      // follow the new command.
      EXPECT_NE(preview->find("exec '/opt/mewlark/bin/mewlark-hook' 2>>~/hook.log"), std::string::npos) << *preview;
    }
  }
}

TEST_F(ClaudeTitleEnv, TheSwitchAddsAndRemovesItWhileRegistered) {
  // Not registered: the switch writes nothing.
  EXPECT_EQ(sync_claude_title_env(on), false);
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Starting from hooks without the variable, the results show that the sync answers whether it
  // changed the file: true for adding, false when there is nothing to do, true for removing. The
  // hooks themselves stay registered throughout.
  ASSERT_TRUE(register_claude_code_hook(off));
  EXPECT_EQ(title(), "no env");
  EXPECT_EQ(sync_claude_title_env(on), true);
  EXPECT_EQ(title(), "\"1\"");
  EXPECT_EQ(sync_claude_title_env(on), false);  // already in line: not rewritten
  EXPECT_EQ(sync_claude_title_env(off), true);
  EXPECT_EQ(title(), "no env");
  EXPECT_TRUE(is_claude_code_hook_registered(off));
  EXPECT_FALSE(remembered());

  // Registering with the switch off takes ours out too.
  ASSERT_TRUE(register_claude_code_hook(on));
  ASSERT_TRUE(register_claude_code_hook(off));
  EXPECT_EQ(title(), "no env");

  // Nothing of ours in it: switching the title off does not even read a file it could not edit.
  spit(path(), "{ not json");
  EXPECT_EQ(sync_claude_title_env(off), false);
  EXPECT_EQ(slurp(path()), "{ not json");
}

TEST_F(ClaudeTitleEnv, DocumentsWeCannotKeepWholeAreLeftUntouched) {
  // The second document has the name "A" twice. Parsing into an object would keep one of them, so
  // writing it back would lose a value the user has in the file; the edit is refused instead.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"env":"x"})", "settings.json schema unexpected: settings.env is not a JSON object"},
      {R"({"env":{"A":"1","A":"2"}})",
       "settings.json not changed: the member \"A\" appears more than once in one object, and only the last would be "
       "written back; remove the others by hand"},
  };
  for (const auto& [text, error] : cases) {
    expect_refused_untouched(path(), text, error, [&] { return register_claude_code_hook(on); });
    EXPECT_FALSE(remembered());
  }
  // Registered with our variable, then the user adds a number we could not write back exactly.
  std::filesystem::remove(path());
  ASSERT_TRUE(register_claude_code_hook(on));
  Json doc = document();
  std::string text = to_json_pretty(doc);
  // Index 1 is just after the opening brace, so the new member comes first and the document stays
  // valid JSON. Its 30 digits exceed a 64-bit integer, and a double could not hold them all, so a
  // rewrite would change the number.
  text.insert(1, "\"limit\": 123456789012345678901234567890,");
  for (auto action : {+[](const HookContext& c) { return sync_claude_title_env(c).has_value(); },
                      +[](const HookContext& c) { return unregister_claude_code_hook(c).has_value(); }}) {
    spit(path(), text);
    EXPECT_FALSE(action(off));
    EXPECT_EQ(slurp(path()), text);
    // Since the refused edit left our variable in the file, the record must stay as well; without
    // it a later attempt would take the variable for the user's.
    EXPECT_TRUE(remembered());
  }
}

TEST_F(ClaudeTitleEnv, WhatCannotBeRememberedIsNotWritten) {
  // Our data folder cannot be made: neither the record nor the document changes.
  std::filesystem::create_directories(on.app_data_dir);
  // A plain file where a folder is needed makes creating that folder fail, which brings out the io
  // error without relying on permissions.
  spit(on.app_data_dir / "data", "a file where the folder belongs");
  spit(path(), R"({"model":"opus"})");
  auto refused = register_claude_code_hook(on);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(display_hook_config_error(refused.error()).starts_with("io error: "));
  // The hooks are held back along with the variable: registration is refused as a whole, not half
  // done.
  EXPECT_EQ(slurp(path()), R"({"model":"opus"})");

  HookContext nowhere = on;
  // An empty data folder path is refused with a message of its own, separate from the io error
  // above.
  nowhere.app_data_dir.clear();
  auto no_folder = register_claude_code_hook(nowhere);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(display_hook_config_error(no_folder.error()),
            "cannot determine Mewlark's data folder; CLAUDE_CODE_DISABLE_TERMINAL_TITLE not added to Claude Code "
            "settings");
  EXPECT_EQ(slurp(path()), R"({"model":"opus"})");
}

TEST(ClaudeHookGroup, Recognition) {
  // One matching command in the list is enough, in either name and any letter case, and a command
  // directly on the group counts too. The marker keys count by their presence, so even null will
  // do, but not beside an empty hooks array: {"hooks":[],"mewlark":1} is not ours, while
  // {"hooks":{},"tindrel":null} is. A command that is not a string, or a group that is not an
  // object, never matches.
  const std::pair<const char*, bool> cases[] = {
      {R"({"hooks":[{"command":"X:\\MEWLARK-HOOK.EXE"}]})", true},
      {R"({"hooks":[{"command":"other"},{"command":"tindrel-hook --x"}]})", true},
      {R"({"hooks":[]})", false},
      {R"({"hooks":[],"mewlark":1})", false},
      {R"({"hooks":{},"tindrel":null})", true},
      {R"({"command":"mewlark-hook"})", true},
      {R"({"hooks":[{"command":5}]})", false},
      {R"("mewlark-hook")", false},
  };
  for (const auto& [group, own] : cases) EXPECT_EQ(is_own_claude_hook_group(J(group)), own) << group;
}

}  // namespace
}  // namespace mewlark::agents
