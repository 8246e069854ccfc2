/*
 * Follows the status-line wrapper from finding its script, through building the command that runs
 * it, to installing that command in Claude's settings and running the script itself. The lookup
 * and install tests build small file trees in a temporary folder, and several change those files
 * between calls, so the order of steps within a test matters. The install tests share a fixture
 * that begins with a script but no settings. The last test runs the shipped shell script with a
 * prepared input and reads back both its printed line and its usage file.
 */
#include "mewlark/agents/statusline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Json J(const std::string& text) { return Json::parse(text); }

TEST(StatuslineScript, SearchOrder) {
  TempDir dir;
  const fs::path exe = dir.path() / "opt" / "mewlark" / "bin" / "mewlark-app";
  const fs::path beside = exe.parent_path() / "helpers" / "mewlark-statusline.sh";
  const fs::path installed = dir.path() / "opt" / "mewlark" / "share" / "mewlark" / "helpers" / "mewlark-statusline.sh";
  const fs::path two_up = dir.path() / "opt" / "helpers" / "mewlark-statusline.sh";

  // Not found: the path beside the program; folders further up are not searched.
  spit(two_up, "#!/bin/sh\n");
  // Neither searched location has the script yet, so a returned path does not prove that the file
  // exists.
  EXPECT_EQ(find_statusline_script_for(exe.string(), CommandStyle::Posix), beside.string());
  // Written before the copy beside the program, so that each location is seen to win in turn; with
  // both present, the one beside the program comes first.
  spit(installed, "#!/bin/sh\n");
  EXPECT_EQ(find_statusline_script_for(exe.string(), CommandStyle::Posix), installed.string());
  spit(beside, "#!/bin/sh\n");
  EXPECT_EQ(find_statusline_script_for(exe.string(), CommandStyle::Posix), beside.string());

  const fs::path dev = dir.path() / "src" / "mewlark-agents";
  // Windows style looks for the .ps1 name, which exists only under the extra folder; the .sh files
  // written above do not match. The helpers subfolder is added to the extra folder, so callers
  // pass its parent.
  spit(dev / "helpers" / "mewlark-statusline.ps1", "");
  const std::vector<fs::path> extra = {dev};
  EXPECT_EQ(find_statusline_script_for(exe.string(), CommandStyle::Windows, extra),
            (dev / "helpers" / "mewlark-statusline.ps1").string());

  // Without a program path, or with a bare name that has no folder, the answer is an empty string
  // and not a relative guess.
  EXPECT_EQ(find_statusline_script_for(std::nullopt, CommandStyle::Posix), "");
  EXPECT_EQ(find_statusline_script_for("mewlark-app", CommandStyle::Posix), "");
}

TEST(StatuslineScript, DeveloperBuildFindsTheShippedScript) {
  std::string found = find_statusline_script();
  EXPECT_TRUE(found.ends_with("helpers/mewlark-statusline.sh")) << found;
  // Checked separately from the name because the lookup can return a path where nothing exists.
  EXPECT_TRUE(fs::exists(found)) << found;
}

TEST(StatuslineCommand, BothForms) {
  // The quotes keep a path with spaces, such as one under Program Files, a single argument: double
  // quotes for PowerShell, single quotes for sh.
  EXPECT_EQ(statusline_command("C:\\Program Files\\Mewlark\\helpers\\mewlark-statusline.ps1", CommandStyle::Windows),
            "powershell.exe -NoProfile -File \"C:\\Program Files\\Mewlark\\helpers\\mewlark-statusline.ps1\"");
  EXPECT_EQ(statusline_command("/opt/mewlark/helpers/mewlark-statusline.sh", CommandStyle::Posix),
            "sh '/opt/mewlark/helpers/mewlark-statusline.sh'");
}

class StatuslineInstallTest : public ::testing::Test {
 protected:
  // Creates the script only, because installing is refused when it is missing. Settings and backup
  // do not exist until a test or an install writes them.
  StatuslineInstallTest() {
    install.profile_dir = dir.path() / "home";
    install.app_data_dir = dir.path() / "data" / "Mewlark";
    install.script_path = (dir.path() / "app" / "helpers" / "mewlark-statusline.sh").string();
    install.style = CommandStyle::Posix;
    spit(install.script_path, "#!/bin/sh\n");
  }
  fs::path settings() { return claude_settings_path(install.profile_dir); }

  TempDir dir;
  StatuslineInstall install;
};

TEST_F(StatuslineInstallTest, InstallKeepsTheUsersStatusLine) {
  // No settings file exists yet, which reads as not installed.
  EXPECT_FALSE(is_statusline_wrapper_installed(install.profile_dir));
  spit(settings(), R"({"statusLine":{"type":"command","command":"~/bin/my-status"},"model":"opus"})");
  ASSERT_EQ(install_statusline_wrapper(install), true);
  Json doc = J(slurp(settings()));
  EXPECT_EQ(doc["statusLine"], Json({{"command", "sh '" + install.script_path + "'"}, {"type", "command"}}));
  EXPECT_EQ(doc["model"], "opus");
  // The backup holds just the old statusLine object, not the whole settings document.
  EXPECT_EQ(J(slurp(statusline_backup_path(install.app_data_dir))), J(R"({"type":"command","command":"~/bin/my-status"})"));
  EXPECT_TRUE(is_statusline_wrapper_installed(install.profile_dir));

  const std::string text = slurp(settings());
  // A repeat install reports false, meaning nothing was changed, and the settings text stays
  // identical.
  EXPECT_EQ(install_statusline_wrapper(install), false);
  EXPECT_EQ(slurp(settings()), text);
}

TEST_F(StatuslineInstallTest, MissingFileAndMarkerCase) {
  ASSERT_EQ(install_statusline_wrapper(install), true);
  EXPECT_FALSE(fs::exists(statusline_backup_path(install.app_data_dir)));  // nothing to keep
  // The wrapper is recognised by its script name whatever the letter case, folder or extension, so
  // this entry counts as installed and is not replaced.
  spit(settings(), R"({"statusLine":{"command":"powershell.exe -File C:\\X\\MEWLARK-STATUSLINE.PS1"}})");
  EXPECT_TRUE(is_statusline_wrapper_installed(install.profile_dir));
  EXPECT_EQ(install_statusline_wrapper(install), false);
}

TEST_F(StatuslineInstallTest, RefusalsLeaveTheSettingsAlone) {
  install.script_path = (dir.path() / "nowhere" / "mewlark-statusline.sh").string();
  expect_refused_untouched(settings(), "{}", "mewlark-statusline.sh not found at expected path: " + install.script_path,
                           [&] { return install_statusline_wrapper(install); });
  // Put back so that the refusals below come from the settings text and not from a missing script.
  install.script_path = (dir.path() / "app" / "helpers" / "mewlark-statusline.sh").string();
  expect_refused_untouched(settings(), "[]", "settings.json schema unexpected: settings root is not a JSON object",
                           [&] { return install_statusline_wrapper(install); });
  // The settings still hold [], and the query answers false for that instead of failing.
  EXPECT_FALSE(is_statusline_wrapper_installed(install.profile_dir));
  // The stray comma is character 16, so the parser stops at the brace in column 17. The wording
  // after the prefix is the JSON library's own.
  expect_refused_untouched(settings(), "{\"statusLine\":1,}",
                           "invalid JSON: parse error at line 1, column 17: syntax error while parsing object key - "
                           "unexpected '}'; expected string literal",
                           [&] { return install_statusline_wrapper(install); });
}

// The shipped POSIX script: prints a status and records the usage figures it is handed.
TEST(StatuslineShellScript, WritesUsageJson) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  const std::string script = find_statusline_script();
  // The two windows use different spellings and time formats: used_percentage with a numeric
  // resets_at, and utilization with a text resetsAt.
  spit(dir.path() / "in.json",
       R"({"model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":42.4,"resets_at":1767268800},)"
       R"("seven_day":{"utilization":13,"resetsAt":"2026-01-08T00:00:00+00:00"}}})");
  // Starts from an empty environment with just PATH and LOCALAPPDATA, so the caller's variables
  // cannot affect the result and the usage file lands under the temporary folder.
  const std::string command = "env -i PATH=\"$PATH\" LOCALAPPDATA='" + dir.path().string() + "' sh '" + script + "' < '" +
                              (dir.path() / "in.json").string() + "' > '" + (dir.path() / "out.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The printed figure is a whole number, 42 for 42.4, while the usage file keeps 42.4.
  EXPECT_EQ(slurp(dir.path() / "out.txt"), "Opus | 5h 42% | 7d 13%\n");
  Json usage = J(slurp(dir.path() / "Mewlark" / "runtime" / "usage.json"));
  // The bound requires milliseconds; a present-day time in seconds would be about a thousand times
  // too small.
  EXPECT_GT(usage["capturedAt"].get<int64_t>(), 1'600'000'000'000);
  // Both spellings are stored under the same two names, with each reset time kept in the form it
  // arrived in.
  EXPECT_EQ(usage["fiveHour"], J(R"({"usedPercentage":42.4,"resetsAt":1767268800})"));
  EXPECT_EQ(usage["sevenDay"], J(R"({"usedPercentage":13,"resetsAt":"2026-01-08T00:00:00+00:00"})"));
}

}  // namespace
}  // namespace mewlark::agents
