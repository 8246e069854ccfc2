// The integration commands reach the agent library's functions: files change under the temporary
// profile and data folders, results come back in the page's shapes, guards refuse other windows
// before any effect, and the commands that wait run as spawned tasks.

#include <string>
#include <vector>

#include "commands_wiring_support.h"
#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/discovery/wezterm_switches.h"

namespace mewlark::testing {
namespace {

namespace fs = std::filesystem;

// One agent as the tests address it: `agent` is spliced into command names such as
// register_codex_hook, and `document` computes, from the profile folder, the file whose text a
// test reads back after a command.
struct HookRow {
  std::string agent;
  fs::path (*document)(const fs::path& profile);
};

// The order matters: the registration test walks these rows and compares the recorded events with
// a list written out in the same sequence, so a row moved here must be moved there too. The events
// name the first agent "claude", while its commands say "claude_code".
const std::vector<HookRow> kHookRows = {
    {"claude_code", agents::claude_settings_path},
    {"codex", agents::codex_hooks_path},
    {"cursor", agents::cursor_hooks_path},
    {"gemini", agents::gemini_settings_path},
};

// Claude Code's status command has no "_hook" in its name, so it can't be built like the others:
// "codex" gives is_codex_hook_registered, "claude_code" gives is_claude_code_registered.
std::string status_command(const HookRow& row) {
  return row.agent == "claude_code" ? "is_claude_code_registered" : "is_" + row.agent + "_hook_registered";
}

// Takes each agent through one full round: absent, registered, removed, removed again. Queries
// come from "third" and changes from "settings" or "main", so the round also shows that reading
// the status is open to a window that may not change it.
TEST_F(WiringTest, HookCommandsOfEveryAgentRegisterReportAndRemove) {
  for (const HookRow& row : kHookRows) {
    SCOPED_TRACE(row.agent);
    const std::string is = status_command(row);
    const std::string reg = "register_" + row.agent + "_hook";
    const std::string unreg = "unregister_" + row.agent + "_hook";

    EXPECT_EQ(call("third", is).value, Json(false));
    EXPECT_EQ(call("settings", reg).value, Json(true));
    const std::string written = read_text(row.document(home));
    // The written command must name the relay in the program folder, which the code can only learn
    // from the executable path the fixture gives its fake process table.
    EXPECT_NE(written.find((program_dir / "mewlark-hook").string()), std::string::npos) << written;
    EXPECT_EQ(call("third", is).value, Json(true));

    Answer removed = call("main", unreg);
    // Unregistering answers with a count, not a boolean. The assertion guards the get below, which
    // would throw on a missing or non-numeric value.
    ASSERT_TRUE(removed.value && removed.value->is_number_unsigned()) << removed.error.value_or("");
    EXPECT_GT(removed.value->get<uint64_t>(), 0u);
    EXPECT_EQ(call("third", is).value, Json(false));
    // Removing what is already gone is no error and answers 0. Json(0) holds a signed integer, but
    // nlohmann compares signed and unsigned numbers by value, so it matches an unsigned count.
    EXPECT_EQ(call("main", unreg).value, Json(0));
  }
  // Every window hears of each change, whichever window made it; a failed one says nothing.
  std::vector<Json> heard;
  for (const auto& e : host.events_named(events::kHookRegistration)) heard.push_back(e.payload);
  std::vector<Json> expected;
  for (const char* kind : {"claude", "codex", "cursor", "gemini"}) {
    // Three events per agent, one for each changing call above: the registration, the removal, and
    // the second removal, which is announced although it found nothing to remove. The status
    // queries add none.
    expected.push_back({{"kind", kind}, {"registered", true}});
    expected.push_back({{"kind", kind}, {"registered", false}});
    expected.push_back({{"kind", kind}, {"registered", false}});
  }
  EXPECT_EQ(heard, expected);
  for (const auto& e : host.events_named(events::kHookRegistration)) EXPECT_EQ(e.window, "");
}

// An earlier version wrote commands that stop the agent once the relay is gone: the status checks
// find them and bring them up to date before they answer.
TEST_F(WiringTest, StatusChecksBringAnEarlierRegistrationUpToDate) {
  const std::string relay = (program_dir / "mewlark-hook").string();
  const std::string guarded = agents::guarded_relay_command(relay, "");
  // The old form is just the quoted relay path; the guarded form is what registration writes now.
  // Swapping the one for the other in the document recreates the old state without a stored sample
  // file.
  const std::string earlier = agents::quote_posix(relay);
  for (const HookRow& row : kHookRows) {
    SCOPED_TRACE(row.agent);
    const std::string is = status_command(row);
    ASSERT_EQ(call("settings", "register_" + row.agent + "_hook").value, Json(true));
    std::string text = read_text(row.document(home));
    // Each search starts again from the beginning, so the loop ends only because the replacement
    // doesn't itself contain the guarded command. It works on the raw JSON text, which needs the
    // guarded command to appear there without escapes; the last check of this loop relies on the
    // same.
    for (size_t at = text.find(guarded); at != std::string::npos; at = text.find(guarded)) text.replace(at, guarded.size(), earlier);
    write_text(row.document(home), text);
    if (row.agent == "codex") {
      // Trusted as it was then.
      const auto config = agents::codex_config_path(home);
      // The edit is planned from the rewritten hook text, not from what registration wrote. The
      // Codex configuration therefore matches the old commands at the moment the status check
      // meets them, and the check has to bring both files along.
      auto edit = agents::plan_codex_config_edit(config, agents::codex_hooks_path(home), Json::parse(text), relay);
      ASSERT_TRUE(edit);
      ASSERT_TRUE(agents::store_codex_config_edit(config, *edit));
    }

    EXPECT_EQ(call("third", is).value, Json(true));
    const std::string now = read_text(row.document(home));
    // The search includes the key and the opening quote because a guarded command may hold the
    // quoted path further in. Only a command that starts with the bare path counts as left over.
    EXPECT_EQ(now.find("\"command\": \"" + earlier), std::string::npos) << now;
    EXPECT_NE(now.find("\"command\": \"" + guarded), std::string::npos) << now;
  }
  // Asked after the loop, so it judges the state the status check left behind: the updated Codex
  // commands must still count as runnable, not merely as registered.
  Answer health = call("third", "codex_hook_health");
  ASSERT_TRUE(health.value) << health.error.value_or("");
  EXPECT_EQ((*health.value)["runnable"], Json(true)) << health.value->dump();
}

// The title switch, stored through set_setting, decides whether Claude Code's settings carry
// the title variable beside our hooks; unregistering takes it out with them.
TEST_F(WiringTest, ClaudeTitleSwitchFollowsTheHooks) {
  // The fixture gives bodies to the integration and terminal commands only, so set_setting has to
  // be added here. Passing apply_claude_title_setting along is what lets a stored switch reach
  // Claude Code's settings document.
  register_core_commands(table, CoreCommandContext{app, state, nullptr, [] {}, apply_claude_title_setting});
  const fs::path settings = agents::claude_settings_path(home);
  // Reads the file afresh on each call and yields null both when "env" is absent and when it lacks
  // the variable, so one comparison with Json() covers either form of "not set".
  auto title = [&]() -> Json {
    Json doc = Json::parse(read_text(settings));
    return doc.contains("env") ? doc["env"].value(std::string(agents::kClaudeTitleEnvName), Json()) : Json();
  };
  auto set_switch = [&](const char* value) {
    return call("settings", "set_setting", {{"key", "integrations.disable_claude_title"}, {"value", value}});
  };
  // A variable of the user's own, which must still be there, alone, once our hooks and the title
  // variable are taken out.
  write_text(settings, R"({"env":{"FOO":"bar"}})");

  // On by default: registration writes it, as the consent dialog's preview says beforehand.
  Answer preview = call("main", "claude_code_hook_preview");
  ASSERT_TRUE(preview.value) << preview.error.value_or("");
  // Compared as text rather than as parsed JSON, so even a harmless reformatting by the preview
  // would fail.
  EXPECT_EQ(read_text(settings), R"({"env":{"FOO":"bar"}})");
  ASSERT_EQ(call("settings", "register_claude_code_hook").value, Json(true));
  const Json written = Json::parse(read_text(settings));
  const std::string shown = preview.value->get<std::string>();
  // The preview is text for a reader, so it is checked against what registration then really
  // wrote: the compact dump of one hook entry must occur in it word for word. Its "env" part shows
  // just the variable we add and leaves out the user's FOO.
  EXPECT_NE(shown.find(written["hooks"]["Stop"][0].dump()), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with(R"(}, "env": {"CLAUDE_CODE_DISABLE_TERMINAL_TITLE": "1"})")) << shown;
  EXPECT_EQ(title(), "1");
  EXPECT_EQ(call("third", "is_claude_code_registered").value, Json(true));

  // Switching off takes out the variable alone; the hooks stay, so the status remains true and
  // switching on again can put the variable back.
  ASSERT_TRUE(set_switch("false").value);
  EXPECT_EQ(title(), Json());
  EXPECT_EQ(call("third", "is_claude_code_registered").value, Json(true));
  ASSERT_TRUE(set_switch("true").value);
  EXPECT_EQ(title(), "1");

  ASSERT_EQ(call("settings", "unregister_claude_code_hook").value, Json(10));
  EXPECT_EQ(Json::parse(read_text(settings))["env"], Json({{"FOO", "bar"}}));
  // Not registered: turning it on writes nothing.
  const std::string unregistered = read_text(settings);
  ASSERT_TRUE(set_switch("true").value);
  EXPECT_EQ(read_text(settings), unregistered);

  // A document we cannot rewrite refuses the switch: neither it nor the document changes.
  ASSERT_EQ(call("settings", "register_claude_code_hook").value, Json(true));
  // Dropping the opening brace with substr(1) lets a new first key be put in front of the
  // registered document. Its number has 30 digits, more than 64 bits can hold, so parsing it and
  // writing it back would lose digits; that is why the document counts as one that can't be
  // rewritten.
  const std::string inexact = R"({"n": 123456789012345678901234567890, )" + read_text(settings).substr(1);
  write_text(settings, inexact);
  Answer refused = set_switch("false");
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("Claude Code settings: settings.json not changed: it holds the "
                                         "number 123456789012345678901234567890"))
      << *refused.error;
  EXPECT_EQ(read_text(settings), inexact);
  // Still the "true" stored before the last registration: the refused "false" was not kept, so
  // setting and document agree.
  EXPECT_EQ(setting("integrations.disable_claude_title"), "true");
}

TEST_F(WiringTest, HookErrorsReachThePageAsTheirDisplayText) {
  // Two kinds of damage, an unquoted key and an array that never closes, must both surface with
  // the same "invalid JSON: " prefix.
  write_text(agents::claude_settings_path(home), "{ not json");
  write_text(agents::codex_hooks_path(home), "[1, 2");
  for (std::string_view name : {"register_claude_code_hook", "unregister_claude_code_hook", "register_codex_hook"}) {
    Answer answer = call("main", name);
    ASSERT_TRUE(answer.error) << name;
    EXPECT_TRUE(answer.error->starts_with("invalid JSON: ")) << *answer.error;
  }
  EXPECT_EQ(read_text(agents::claude_settings_path(home)), "{ not json");
  // A status query on an unreadable document answers false instead of an error, unlike the
  // commands that would have to rewrite it.
  EXPECT_EQ(call("main", "is_claude_code_registered").value, Json(false));
  EXPECT_TRUE(host.events_named(events::kHookRegistration).empty());
}

TEST_F(WiringTest, CodexHealthFollowsRegistration) {
  Answer before = call("third", "codex_hook_health");
  ASSERT_TRUE(before.value) << before.error.value_or("");
  EXPECT_EQ((*before.value)["registered"], false);
  // With nothing registered, each event Codex hooks cover is reported missing. Comparing with the
  // size of the library's own list keeps this right when events are added to it.
  EXPECT_EQ((*before.value)["missingEvents"].size(), agents::CODEX_HOOK_EVENTS.size());

  ASSERT_EQ(call("main", "register_codex_hook").value, Json(true));
  Answer after = call("third", "codex_hook_health");
  ASSERT_TRUE(after.value);
  for (const char* key : {"registered", "featureEnabled", "enabled", "trusted"}) EXPECT_EQ((*after.value)[key], true) << key;
  EXPECT_TRUE((*after.value)["missingEvents"].empty());
  EXPECT_TRUE((*after.value)["message"].is_string());
}

// Each guarded command refuses a window it does not serve and leaves every file alone.
TEST_F(WiringTest, GuardedIntegrationCommandsRefuseOtherWindowsBeforeAnyEffect) {
  // The script is put in place so that install_statusline_wrapper can't fail for want of it: its
  // refusal below must come from the window check.
  write_text(program_dir / "helpers" / "mewlark-statusline.sh", "#!/bin/sh\n");
  struct Refusal {
    std::string_view command;
    std::string_view window;
  };
  for (const Refusal& c : std::vector<Refusal>{{"register_claude_code_hook", "third"},
                                               {"claude_code_hook_preview", "third"},
                                               {"unregister_codex_hook", "third"},
                                               {"register_codex_hook", "third"},
                                               {"register_cursor_hook", "third"},
                                               {"register_gemini_hook", "third"},
                                               {"install_cli_launchers", "third"},
                                               {"install_statusline_wrapper", "settings"},
                                               {"vscode_bridge_status", "third"},
                                               {"uninstall_cursor_bridge", "third"},
                                               {"wezterm_integration_status", "third"}}) {
    // Uses send rather than call, because call would run the queue and so hide a task spawned
    // before the refusal.
    auto recorder = send(c.window, c.command);
    // A refusal answers at once: no task is spawned for it.
    ASSERT_TRUE(recorder->answer()) << c.command;
    EXPECT_EQ(recorder->answer()->error, "command not allowed from webview '" + std::string(c.window) + "'");
  }
  EXPECT_TRUE(spawned.empty());
  // The profile folder starts out empty, so a single file left by any of the commands above shows
  // up here; the next two checks do the same for the launcher folder and the bridge switch.
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(local / "Mewlark"));
  EXPECT_EQ(setting("integrations.cursor_bridge_enabled"), std::nullopt);
}

TEST_F(WiringTest, LauncherCommands) {
  EXPECT_EQ(call("third", "helper_path").value, Json((program_dir / "mewlark-hook").string()));
  EXPECT_EQ(call("third", "cli_launcher_path").value, Json((program_dir / "mewlark-cli").string()));
  // An executable of that name in the only PATH folder is enough for the tool to be listed as
  // installed.
  write_text(bin / "codex", "#!/bin/sh\n", true);

  Answer listed = call("third", "list_ai_cli_tools");
  ASSERT_TRUE(listed.value && listed.value->is_array());
  // Tools are then read by position: Codex is at index 2 and the custom entry comes last. Adding
  // or reordering tools in the library means changing these numbers as well.
  ASSERT_EQ(listed.value->size(), 19u);
  EXPECT_EQ((*listed.value)[2]["wrapper"], "mewlark-codex");
  EXPECT_EQ((*listed.value)[2]["installed"], true);
  EXPECT_EQ((*listed.value)[0]["installed"], false);
  EXPECT_EQ(listed.value->back()["label"], "Custom");
  // The custom entry has no program to find on PATH; it turns to installed once the launchers are
  // written, as checked further down.
  EXPECT_EQ(listed.value->back()["installed"], false);

  const fs::path folder = local / "Mewlark" / "bin";
  EXPECT_EQ(call("settings", "install_cli_launchers").value, Json(folder.string()));
  EXPECT_TRUE(fs::is_regular_file(folder / "mewlark-claude"));
  EXPECT_NE(read_text(home / ".profile").find(folder.string()), std::string::npos);
  EXPECT_EQ(call("third", "list_ai_cli_tools").value->back()["installed"], true);
  // Removing the auto-configuration takes the line out again.
  EXPECT_EQ(call("third", "remove_cli_launchers_from_path").error, "command not allowed from webview 'third'");
  // The answer tells whether a line was taken out: true the first time, false when the profile no
  // longer has one.
  EXPECT_EQ(call("settings", "remove_cli_launchers_from_path").value, Json(true));
  EXPECT_EQ(read_text(home / ".profile").find(folder.string()), std::string::npos);
  EXPECT_EQ(call("settings", "remove_cli_launchers_from_path").value, Json(false));

  // Without mewlark-cli beside the program nothing is written.
  fs::remove(program_dir / "mewlark-cli");
  // The launchers of the earlier installation are cleared first; otherwise the last check would
  // find their folder and couldn't tell whether the refused call had created it.
  fs::remove_all(folder);
  Answer missing = call("main", "install_cli_launchers");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->find("mewlark-cli launcher not found at"), std::string::npos) << *missing.error;
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(WiringTest, StatuslineCommands) {
  // A program whose own path is unknown has no script to offer, and installing refuses.
  processes_.set_own_executable_path("");
  EXPECT_EQ(call("third", "statusline_wrapper_path").value, Json(nullptr));
  Answer refused = call("main", "install_statusline_wrapper");
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("not found at expected path"), std::string::npos) << *refused.error;
  EXPECT_FALSE(fs::exists(agents::claude_settings_path(home)));

  // From the program's own path the script is looked for in "helpers" beside it, so the path has
  // to be restored before the script can be found.
  processes_.set_own_executable_path((program_dir / "mewlark-app").string());
  const fs::path script = program_dir / "helpers" / "mewlark-statusline.sh";
  write_text(script, "#!/bin/sh\n");
  EXPECT_EQ(call("third", "statusline_wrapper_path").value, Json(script.string()));
  EXPECT_EQ(call("third", "is_statusline_wrapper_installed").value, Json(false));
  EXPECT_EQ(call("main", "install_statusline_wrapper").value, Json(true));
  EXPECT_NE(read_text(agents::claude_settings_path(home)).find(script.string()), std::string::npos);
  EXPECT_EQ(call("third", "is_statusline_wrapper_installed").value, Json(true));
  // A second installation finds the script already set and answers false, meaning nothing changed,
  // not that it failed.
  EXPECT_EQ(call("main", "install_statusline_wrapper").value, Json(false));
}

// The IDE bridge against a minimal extension source, with the probe's waits shortened.
class BridgeWiringTest : public WiringTest {
 protected:
  // Runs after the base constructor has wired the commands. That is early enough, since the bridge
  // services ask for `bridge_source` when a command needs it and not at wiring time.
  void SetUp() override {
    // Publisher, name and version together make the folder name the install test expects:
    // mewlark.vscode-bridge-0.3.0.
    write_text(source / "package.json", R"({"publisher":"mewlark","name":"vscode-bridge","version":"0.3.0"})");
    for (const char* file : {"extension.js", "extension.vsixmanifest", "[Content_Types].xml", "icon.png"})
      write_text(source / file, file);
    bridge_source = source;
  }
  const fs::path source = tmp_.path() / "bridge-source";
};

TEST_F(BridgeWiringTest, InstallStatusAndRemovalRunSpawnedAndKeepTheSwitch) {
  const fs::path installed = home / ".cursor" / "extensions" / "mewlark.vscode-bridge-0.3.0";

  // Sent without running the queue, to show that the command has only been queued at this point.
  // The later steps use call, which runs it to its answer.
  auto pending = send("settings", "cursor_bridge_status");
  EXPECT_FALSE(pending->answer()) << "the probe must not run on the calling thread";
  EXPECT_EQ(spawned.size(), 1u);
  run_spawned();
  ASSERT_TRUE(pending->answer() && pending->answer()->value);
  EXPECT_EQ((*pending->answer()->value)["installed"], false);
  EXPECT_EQ((*pending->answer()->value)["sourcePath"], source.string());

  Answer install = call("main", "install_cursor_bridge");
  ASSERT_TRUE(install.value) << install.error.value_or("");
  EXPECT_EQ((*install.value)["installed"], true);
  EXPECT_EQ((*install.value)["registered"], true);
  EXPECT_EQ((*install.value)["installPath"], installed.string());
  EXPECT_TRUE(fs::is_regular_file(installed / "extension.js"));
  // A successful installation turns the switch on and sends the windows a settings snapshot;
  // removal stores "false" rather than deleting the key. The VS Code switch, never touched here,
  // stays absent.
  EXPECT_EQ(setting("integrations.cursor_bridge_enabled"), "true");
  EXPECT_FALSE(host.events_named("mewlark:settings-snapshot").empty());

  Answer removed = call("settings", "uninstall_cursor_bridge");
  ASSERT_TRUE(removed.value) << removed.error.value_or("");
  EXPECT_EQ((*removed.value)["installed"], false);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(setting("integrations.cursor_bridge_enabled"), "false");
  EXPECT_EQ(setting("integrations.vscode_bridge_enabled"), std::nullopt);
}

TEST_F(BridgeWiringTest, FailedInstallLeavesTheSwitchAlone) {
  // Takes away the source that SetUp provided, so the installation fails before there is anything
  // to copy; the switch must then stay unset, not become "false".
  bridge_source.reset();
  EXPECT_EQ(call("main", "install_vscode_bridge").error, "bundled VS Code bridge extension source was not found");
  EXPECT_EQ(setting("integrations.vscode_bridge_enabled"), std::nullopt);
  EXPECT_TRUE(host.events_named("mewlark:settings-snapshot").empty());
}

// A stand-in `wezterm` on PATH answers the probe with three panes.
TEST_F(WiringTest, WezTermStatusSyncsTheSwitchesAndProbes) {
  // The script answers --version separately and prints the pane list for any other arguments. Its
  // three panes lie in two tabs, so a count of 3 shows that panes are counted.
  write_text(bin / "wezterm",
             "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'wezterm 1'; exit 0; }\n"
             "echo '[{\"pane_id\":1,\"tab_id\":1},{\"pane_id\":2,\"tab_id\":1},{\"pane_id\":3,\"tab_id\":2}]'\n",
             true);
  // Written straight to the store, past set_setting, so the override can only have been brought in
  // line by the status command itself: 2 when the setting is on, 1 when it is off.
  ASSERT_TRUE(store->set_setting("integrations.wezterm_enabled", "true"));
  auto pending = send("settings", "wezterm_integration_status");
  EXPECT_FALSE(pending->answer());
  run_spawned();
  ASSERT_TRUE(pending->answer() && pending->answer()->value) << pending->answer()->error.value_or("");
  const Json status = *pending->answer()->value;
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["paneCount"], 3);
  EXPECT_EQ(status["message"], "WezTerm is ready with 3 session(s).");
  EXPECT_EQ(discovery::wezterm_cli_override().load(), 2);

  ASSERT_TRUE(store->set_setting("integrations.wezterm_enabled", "false"));
  EXPECT_EQ((*call("main", "wezterm_integration_status").value)["enabled"], false);
  EXPECT_EQ(discovery::wezterm_cli_override().load(), 1);
  // The overrides belong to the process, not to the fixture, and would carry over into the next
  // test; 0 is neither of the values the setting produces.
  discovery::wezterm_support_override().store(0);
  discovery::wezterm_cli_override().store(0);
}

}  // namespace
}  // namespace mewlark::testing
