// Our hook commands when the relay is gone (the package removed), and entries written by an
// earlier version brought up to date.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/hook_command_grammar.h"
#include "mewlark/agents/hook_integrations.h"
#include "mewlark/platform/child_process.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Json J(const std::string& text) { return Json::parse(text); }

struct ShellRun {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// `command` as an agent runs it: `shell -c command`, with `input` on standard input.
ShellRun run_in_shell(const std::string& shell, const std::string& command, const fs::path& input) {
  platform::ChildSpec spec{.program = "/bin/sh",
                           .args = {"-c", "exec \"$2\" -c \"$0\" < \"$1\"", command, input.string(), shell}};
  spec.capture_stdout = spec.capture_stderr = true;
  auto run = platform::child_process().run(spec, {std::chrono::milliseconds(10'000)});
  EXPECT_TRUE(run) << command;
  if (!run) return {};
  return {run->exit_code, run->stdout_bytes, run->stderr_bytes};
}

// Claude Code runs our commands with sh, Codex and Gemini CLI with bash. A folder name that a
// shell would read as code must stay a name.
TEST(GuardedRelayCommand, RunsTheRelayAsItIsOrEndsQuietlyWhenItIsGone) {
  TempDir dir;
  const fs::path folder = dir.path() / "O'Neil $(touch pwned) `touch pwned2`; x";
  const fs::path relay = folder / "mewlark-hook";
  spit(relay, "#!/bin/sh\nprintf 'args: %s\\n' \"$*\"\ncat\necho 'to stderr' >&2\nexit 2\n");
  fs::permissions(relay, fs::perms::owner_all);
  const fs::path input = dir.path() / "payload.json";
  spit(input, R"({"hook_event_name":"Stop"})");
  const std::string command = guarded_relay_command(relay.string(), "--source codex");

  for (const std::string shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    // Present: the relay's own output, input and exit code, as if the agent had run it directly.
    ShellRun present = run_in_shell(shell, command, input);
    EXPECT_EQ(present.exit_code, 2u);
    EXPECT_EQ(present.out, "args: --source codex\n{\"hook_event_name\":\"Stop\"}");
    EXPECT_EQ(present.err, "to stderr\n");
    EXPECT_EQ(run_in_shell(shell, guarded_relay_command(relay.string(), ""), input).out,
              "args: \n{\"hook_event_name\":\"Stop\"}");

    // Gone (renamed away, or no longer executable): success and not a word.
    fs::rename(relay, folder / "mewlark-hook.removed");
    ShellRun gone = run_in_shell(shell, command, input);
    EXPECT_EQ(gone.exit_code, 0u);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "");
    fs::rename(folder / "mewlark-hook.removed", relay);
    fs::permissions(relay, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run_in_shell(shell, command, input).exit_code, 0u);
    fs::permissions(relay, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
  auto guarded = [](std::string_view text) {
    std::optional<OwnCommand> own = parse_own_command(text);
    return own && own->shape == OwnCommand::Shape::Guarded;
  };
  EXPECT_TRUE(guarded(command));
  EXPECT_FALSE(guarded(quote_posix(relay.string()) + " --source codex"));
}

// One agent's document as an earlier version (and the user) left it. Each slot $1, $2, ... holds
// one of our commands: as found, and as a refresh must leave it.
struct RefreshCase {
  AgentKind agent;
  fs::path (*document_path)(const fs::path& profile);
  std::string text;
  std::vector<std::pair<std::string, std::string>> slots;  // {found, brought up to date}
};

const std::string kOld = "'/opt/mewlark/bin/mewlark-hook'";
const std::string kNew = "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook'";

// The case's text with each slot filled by its found (`after` false) or its refreshed value.
std::string filled(const RefreshCase& c, bool after) {
  std::string text = c.text;
  for (size_t i = c.slots.size(); i-- > 0;) {
    const std::string name = "$" + std::to_string(i + 1);
    const std::string value = Json(after ? c.slots[i].second : c.slots[i].first).dump();
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

// How many commands a refresh changed (a failure is shown as its text).
uint64_t changed_by(const HookIntegration& refresh, const HookContext& context) {
  auto changed = refresh.refresh(context);
  EXPECT_TRUE(changed) << (changed ? "" : display_hook_config_error(changed.error()));
  return changed.value_or(0);
}

TEST(HookRefresh, EarlierEntriesOfThisRelayAndOfTheEarlierProductAreBroughtUpToDate) {
  const std::string tindrel = "\"/opt/tindrel/tindrel-hook\"";
  const std::string elsewhere = "'/home/me/dev/mewlark-hook'";  // another installation's
  const std::vector<RefreshCase> cases = {
      {AgentKind::Claude, claude_settings_path,
       R"({"model":"opus","hooks":{"Stop":[{"hooks":[{"command":$1,"type":"command"}],"matcher":""},
                                          {"hooks":[{"command":"my-notifier","type":"command"}],"matcher":""}],
           "SubagentStop":[{"hooks":[{"command":$2,"type":"command"}],"matcher":""}],
           "PreToolUse":[{"hooks":[{"command":$3},{"command":$4}],"matcher":"Bash"}]}})",
       {{kOld, kNew}, {kOld, kNew}, {tindrel, kNew}, {elsewhere, elsewhere}}},
      {AgentKind::Cursor, cursor_hooks_path,
       R"({"version":1,"hooks":{"stop":[{"command":$1},{"command":$2}],
                                "sessionStart":[{"command":"x","hooks":[{"command":$3}]}]}})",
       {{kOld + " --source cursor", kNew + " --source cursor"},
        {kOld + " --source gemini", kOld + " --source gemini"},
        {kOld, kNew + " --source cursor"}}},
      {AgentKind::Gemini, gemini_settings_path,
       R"({"ui":{"theme":"dark"},"hooks":{"AfterAgent":[{"hooks":[{"command":$1,"name":"mewlark"}],"matcher":""}],
                                          "Stop":[{"command":$2}]}})",
       {{kOld + " --source gemini", kNew + " --source gemini"},
        {"'/opt/tindrel/bin/tindrel-hook' --source gemini", kNew + " --source gemini"}}},
  };
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(agent_info(c.agent).key);
    Profile profile;
    const fs::path path = c.document_path(profile.dir.path());
    spit(path, filled(c, false));
    const HookIntegration& refresh = hook_integration(c.agent);
    uint64_t expected = 0;
    for (const auto& [found, after] : c.slots) expected += found != after;
    ASSERT_EQ(changed_by(refresh, profile.context), expected);
    EXPECT_EQ(J(slurp(path)), J(filled(c, true)));

    // Up to date: nothing more to do, and the file is not written again.
    const std::string text = slurp(path);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto written = fs::last_write_time(path);
    EXPECT_EQ(changed_by(refresh, profile.context), 0u);
    EXPECT_EQ(fs::last_write_time(path), written);
    EXPECT_EQ(slurp(path), text);

    // The Windows forms are left as they are.
    spit(path, filled(c, false));
    HookContext windows{.profile_dir = profile.dir.path(), .relay_path = kWindowsRelay, .style = CommandStyle::Windows};
    EXPECT_EQ(changed_by(refresh, windows), 0u);
    EXPECT_EQ(slurp(path), filled(c, false));
  }
}

// A settings file that names no relay of ours is left unread, whatever it holds; one that does
// must be one a rewrite keeps whole (Gemini CLI's comments included).
TEST(HookRefresh, OnlyDocumentsNamingOurRelayAreRead) {
  Profile profile;
  const fs::path path = gemini_settings_path(profile.dir.path());
  spit(path, "{\n  // my settings\n  \"theme\": \"dark\",\n}");
  EXPECT_EQ(changed_by(hook_integration(AgentKind::Gemini), profile.context), 0u);
  spit(path, "{\n  // my settings\n  \"hooks\": {\"Stop\": [{\"command\": \"" + kOld + " --source gemini\"}]}\n}");
  EXPECT_EQ(changed_by(hook_integration(AgentKind::Gemini), profile.context), 1u);
  EXPECT_TRUE(slurp(path).starts_with("{\n  // my settings\n"));
  spit(path, "{\n  // my settings\n  \"hooks\": {\"Stop\": [{\"command\": \"" + kOld + " --source gemini\"}]},\n}");
  auto refused = hook_integration(AgentKind::Gemini).refresh(profile.context);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(display_hook_config_error(refused.error()).starts_with("invalid JSON: "));
}

TEST(HookRefresh, AnEarlierRegistrationReadsAsRegisteredOnceBroughtUpToDate) {
  Profile profile;
  ASSERT_TRUE(register_claude_code_hook(profile.context));
  const fs::path path = claude_settings_path(profile.dir.path());
  std::string text = slurp(path);
  for (size_t at = text.find(kNew); at != std::string::npos; at = text.find(kNew)) text.replace(at, kNew.size(), kOld);
  spit(path, text);
  EXPECT_FALSE(is_claude_code_hook_registered(profile.context));
  EXPECT_EQ(refresh_all_hook_commands(profile.context), 10u);
  EXPECT_TRUE(is_claude_code_hook_registered(profile.context));
  // Nothing is created for an agent that was never registered.
  EXPECT_FALSE(fs::exists(gemini_settings_path(profile.dir.path())));
  EXPECT_FALSE(fs::exists(codex_hooks_path(profile.dir.path())));
}

class CodexRefresh : public ::testing::Test {
 protected:
  // Codex's files as an earlier version registered them: the bare command, trusted.
  void earlier_registration() {
    ASSERT_TRUE(register_codex_hook(profile.context));
    std::string text = slurp(hooks());
    const std::string current = codex_hook_command(kPosixRelay, CommandStyle::Posix);
    for (size_t at = text.find(current); at != std::string::npos; at = text.find(current))
      text.replace(at, current.size(), kOld + " --source codex");
    spit(hooks(), text);
    spit(config(), "[features]\nhooks = true\n");
    ASSERT_TRUE(ensure_codex_hook_trust(config(), hooks(), J(text), kPosixRelay));
    ASSERT_TRUE(check_codex_hooks(profile.context).runnable);
  }
  fs::path hooks() { return codex_hooks_path(profile.dir.path()); }
  fs::path config() { return codex_config_path(profile.dir.path()); }
  Profile profile;
};

TEST_F(CodexRefresh, CommandsAreBroughtUpToDateAndStayTrusted) {
  earlier_registration();
  EXPECT_EQ(changed_by(hook_integration(AgentKind::Codex), profile.context), 6u);
  EXPECT_EQ(J(slurp(hooks()))["hooks"]["Stop"][0]["hooks"][0]["command"], kNew + " --source codex");
  const CodexHookHealth health = check_codex_hooks(profile.context);
  EXPECT_TRUE(health.runnable) << codex_hook_health_debug(health);
  EXPECT_EQ(changed_by(hook_integration(AgentKind::Codex), profile.context), 0u);
}

TEST_F(CodexRefresh, HooksTheUserSwitchedOffStayAsTheyAre) {
  earlier_registration();
  const std::string hooks_text = slurp(hooks());
  // The feature switched off: nothing is written.
  spit(config(), slurp(config()).replace(0, std::string("[features]\nhooks = true").size(), "[features]\nhooks = false"));
  std::string config_text = slurp(config());
  EXPECT_EQ(changed_by(hook_integration(AgentKind::Codex), profile.context), 0u);
  EXPECT_EQ(slurp(hooks()), hooks_text);
  EXPECT_EQ(slurp(config()), config_text);

  // One of our hooks switched off in its state table: nothing is written either.
  config_text = "[features]\nhooks = true\n" + config_text.substr(std::string("[features]\nhooks = false\n").size());
  const std::string key_header = codex_state_header(codex_hook_state_key(hooks(), "Stop", 0, 0)) + "\nenabled = true";
  ASSERT_NE(config_text.find(key_header), std::string::npos);
  config_text.replace(config_text.find(key_header), key_header.size(),
                      codex_state_header(codex_hook_state_key(hooks(), "Stop", 0, 0)) + "\nenabled = false");
  spit(config(), config_text);
  EXPECT_EQ(changed_by(hook_integration(AgentKind::Codex), profile.context), 0u);
  EXPECT_EQ(slurp(hooks()), hooks_text);
  EXPECT_EQ(slurp(config()), config_text);
}

}  // namespace
}  // namespace mewlark::agents
