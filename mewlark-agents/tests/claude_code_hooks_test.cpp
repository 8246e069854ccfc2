#include "mewlark/agents/claude_code_hooks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;

Json J(const std::string& text) { return Json::parse(text); }

class ClaudeHooks : public ::testing::Test {
 protected:
  Json document() { return J(slurp(path())); }
  std::filesystem::path path() { return claude_settings_path(profile.dir.path()); }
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
  EXPECT_FALSE(is_claude_code_registered(profile.context));
  ASSERT_EQ(register_claude_code_hook(profile.context), true);
  Json doc = document();
  EXPECT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["hooks"].size(), 10u);
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    const Json& groups = doc["hooks"][std::string(event)];
    ASSERT_EQ(groups.size(), 1u) << event;
    EXPECT_EQ(groups[0]["matcher"], claude_hook_matcher(event));
    EXPECT_EQ(groups[0]["hooks"], J(R"([{"command":"'/opt/mewlark/bin/mewlark-hook'","type":"command"}])"));
  }
  EXPECT_TRUE(is_claude_code_registered(profile.context));

  ASSERT_EQ(register_claude_code_hook(profile.context), true);
  EXPECT_EQ(document(), doc);
}

TEST_F(ClaudeHooks, ReplacingOurGroupsIsLogged) {
  TempDir logs;
  log::PipelineConfig config;
  config.console = false;
  config.file_dir = logs.path();
  config.file_prefix = "test.log";
  ASSERT_TRUE(log::install(config));
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  log::drain_for_tests();
  std::string written;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) written += slurp(file.path());
  log::uninstall_for_tests();
  EXPECT_NE(written.find("mewlark_agents::claude_code: removed legacy Mewlark hook entries while registering"),
            std::string::npos)
      << written;
  // Logged once: the first registration replaced nothing.
  EXPECT_EQ(written.find("removed legacy"), written.rfind("removed legacy"));
}

TEST_F(ClaudeHooks, ForeignEntriesSurvive) {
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

  EXPECT_EQ(unregister_claude_code_hook(profile.context), 11u);
  doc = document();
  EXPECT_EQ(doc["hooks"]["PreToolUse"], J(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"my-linter"}]}])"));
  EXPECT_EQ(doc["hooks"]["Custom"], J(R"([{"hooks":[]}])"));  // an empty hooks list is never ours
  EXPECT_EQ(doc["hooks"]["Stop"], Json::array());
  EXPECT_EQ(doc["model"], "opus");

  std::string before = slurp(path());
  EXPECT_EQ(unregister_claude_code_hook(profile.context), 0u);
  EXPECT_EQ(slurp(path()), before);
}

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
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "settings.json schema unexpected: settings root is not a JSON object"},
      {R"({"hooks":[]})", "settings.json schema unexpected: settings.hooks is not a JSON object"},
      {R"({"hooks":{"Stop":{}}})", "settings.json schema unexpected: settings.hooks.Stop is not an array"},
      {R"({"hooks":null})", "settings.json schema unexpected: settings.hooks is not a JSON object"},
  };
  for (const auto& [text, error] : cases) {
    expect_refused_untouched(path(), text, error, [&] { return register_claude_code_hook(profile.context); });
  }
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
    FakeEnv vars;
    for (const auto& [name, value] : c.vars) vars.set(name, value);
    ScopedEnv scoped(vars);
    EXPECT_EQ(claude_hook_uses_powershell(), c.powershell) << (c.vars.empty() ? "" : c.vars[0].first);
  }
}

TEST_F(ClaudeHooks, WindowsFormsAndTheStatusCheck) {
  EXPECT_EQ(claude_hook_command("C:\\Users\\O'Neil\\mewlark-hook.exe", ClaudeCommandForm::PowerShell),
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& "
            "'C:\\Users\\O''Neil\\mewlark-hook.exe'\"");
  EXPECT_EQ(claude_hook_command("C:\\a\"b\\mewlark-hook.exe", ClaudeCommandForm::Plain),
            "\"C:\\a\\\"b\\mewlark-hook.exe\"");

  HookContext windows{profile.dir.path(), kWindowsRelay, CommandStyle::Windows};
  env.set("MEWLARK_CLAUDE_HOOK_POWERSHELL", "0");
  ASSERT_TRUE(register_claude_code_hook(windows));
  EXPECT_EQ(document()["hooks"]["Stop"][0]["hooks"][0]["command"], "\"C:\\Program Files\\Mewlark\\mewlark-hook.exe\"");
  EXPECT_TRUE(is_claude_code_registered(windows));
  env.unset("MEWLARK_CLAUDE_HOOK_POWERSHELL");
  EXPECT_FALSE(is_claude_code_registered(windows));  // the PowerShell form is in force now
  ASSERT_TRUE(register_claude_code_hook(windows));
  EXPECT_TRUE(is_claude_code_registered(windows));
  EXPECT_FALSE(is_claude_code_registered(profile.context));  // not the POSIX form
}

TEST_F(ClaudeHooks, StatusNeedsOurMatcherAndCurrentRelayName) {
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  Json doc = document();
  doc["hooks"]["PreToolUse"][0]["matcher"] = "*";
  spit(path(), doc.dump());
  EXPECT_FALSE(is_claude_code_registered(profile.context));

  doc = document();
  doc["hooks"]["PreToolUse"][0]["matcher"] = claude_hook_matcher("PreToolUse");
  doc["hooks"]["Stop"][0]["hooks"][0]["command"] = "'/opt/tindrel/tindrel-hook'";
  spit(path(), doc.dump());
  EXPECT_FALSE(is_claude_code_registered(profile.context));

  // The relay's folder does not matter.
  doc["hooks"]["Stop"][0]["hooks"][0]["command"] = "'/elsewhere/mewlark-hook'";
  spit(path(), doc.dump());
  EXPECT_TRUE(is_claude_code_registered(profile.context));
}

TEST(ClaudeHookGroup, Recognition) {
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
