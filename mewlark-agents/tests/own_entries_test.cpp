// What is ours in the agents' documents, and what is the user's: their hooks beside ours survive
// switching an integration on and off, text they added to our command stays, and a file they
// save while we edit it keeps their save.

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/hook_integrations.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/agents/shell_startup.h"
#include "mewlark/base/env_fake.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/replace_check_fake.h"
#include "mewlark/platform/child_process.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Json J(const std::string& text) { return Json::parse(text); }

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const std::string kGuarded = "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; exec '/opt/mewlark/bin/mewlark-hook'";

TEST(OwnCommand, RecognisedByTheRelaysOwnNameAndOurShape) {
  struct Case {
    std::string command;
    std::optional<AgentKind> agent;  // whose command it is; none: nobody's
    std::string relay = "";
    std::string extra = "";
  };
  const std::string relay = kPosixRelay;
  const Case cases[] = {
      {kGuarded, AgentKind::Claude, relay},
      {kGuarded + " --source codex", AgentKind::Codex, relay},
      {kGuarded + " --source gemini 2>>~/my-hook-errors.log", AgentKind::Gemini, relay, " 2>>~/my-hook-errors.log"},
      {"[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; '/opt/mewlark/bin/mewlark-hook'; notify-send done",
       AgentKind::Claude, relay, "; notify-send done"},
      {"'/opt/mewlark/bin/mewlark-hook' --source cursor", AgentKind::Cursor, relay},
      {"'/home/o'\\''neil/mewlark-hook' --source codex", AgentKind::Codex, "/home/o'neil/mewlark-hook"},
      {"\"/opt/tindrel/tindrel-hook\"", AgentKind::Claude, "/opt/tindrel/tindrel-hook"},
      {"C:\\Old\\TINDREL-HOOK.exe --source codex", AgentKind::Codex, "C:\\Old\\TINDREL-HOOK.exe"},
      {"\"C:\\X\\mewlark-hook.exe\" --source cursor", AgentKind::Cursor, "C:\\X\\mewlark-hook.exe"},
      {"& 'C:\\O''Neil\\mewlark-hook.exe' --source gemini", AgentKind::Gemini, "C:\\O'Neil\\mewlark-hook.exe"},
      {"powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& 'C:\\M\\mewlark-hook.exe' "
       "--source codex\"",
       AgentKind::Codex, "C:\\M\\mewlark-hook.exe"},
      // Names that merely contain the relay's, and commands that only mention it.
      {"~/bin/mewlark-hook-logger.sh", std::nullopt},
      {"notify-send 'edited'", std::nullopt},
      {"my-wrapper '/opt/mewlark/bin/mewlark-hook' --source codex", std::nullopt},
      {"'/opt/mewlark/bin/mewlark-hook'x --source codex", std::nullopt},
      {"\"$HOME/bin/mewlark-hook\" --source codex", std::nullopt},
      {"echo mewlark-hook --source codex", std::nullopt},
      {"[ -x '/opt/a/mewlark-hook' ] || exit 0; exec '/opt/b/mewlark-hook'", std::nullopt},
  };
  const AgentKind agents[] = {AgentKind::Claude, AgentKind::Cursor, AgentKind::Gemini, AgentKind::Codex};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<OwnCommand> own = parse_own_command(c.command);
    ASSERT_EQ(own.has_value(), c.agent.has_value());
    if (!own) continue;
    EXPECT_EQ(own->relay, c.relay);
    EXPECT_EQ(own->extra, c.extra);
    for (AgentKind agent : agents) {
      // Cursor also takes a command without a marker.
      const bool expected = agent == *c.agent || (agent == AgentKind::Cursor && *c.agent == AgentKind::Claude);
      EXPECT_EQ(own_command_for(c.command, agent).has_value(), expected) << static_cast<int>(agent);
    }
  }
}

// One agent's document with our hook in a group beside the user's own command, and the user's own
// relay-like script in a group of its own.
struct BesideCase {
  std::string agent;
  fs::path (*path)(const fs::path& profile);
  HookResult<bool> (*on)(const HookContext&);
  HookResult<uint64_t> (*off)(const HookContext&);
  std::string ours;
  std::string text;        // $OURS stands for our command
  std::string after_off;   // the document after switching off
};

std::vector<BesideCase> beside_cases() {
  const std::string user_group =
      R"({"matcher":"Edit","hooks":[{"type":"command","command":$OURS},{"type":"command","command":"notify-send 'edited'"}]})";
  const std::string logger = R"({"matcher":"","hooks":[{"type":"command","command":"~/bin/mewlark-hook-logger.sh"}]})";
  const std::string user_group_after = R"({"matcher":"Edit","hooks":[{"type":"command","command":"notify-send 'edited'"}]})";
  auto hooks_doc = [&](const std::string& event, const std::string& group, const std::string& logger_group) {
    return R"({"model":"opus","hooks":{")" + event + R"(":[)" + group + R"(],"Stop":[)" + logger_group + "]}}";
  };
  return {
      {"claude", claude_settings_path, register_claude_code_hook, unregister_claude_code_hook, kGuarded,
       hooks_doc("PostToolUse", user_group, logger), hooks_doc("PostToolUse", user_group_after, logger)},
      {"codex", codex_hooks_path, register_codex_hook, unregister_codex_hook, kGuarded + " --source codex",
       hooks_doc("PreToolUse", replaced_all(user_group, "notify-send 'edited'", "my-codex-notify"), logger),
       hooks_doc("PreToolUse", replaced_all(user_group_after, "notify-send 'edited'", "my-codex-notify"), logger)},
      {"gemini", gemini_settings_path, register_gemini_hook, unregister_gemini_hook, kGuarded + " --source gemini",
       hooks_doc("AfterTool", user_group, logger), hooks_doc("AfterTool", user_group_after, logger)},
      {"cursor", cursor_hooks_path, register_cursor_hook, unregister_cursor_hook, kGuarded + " --source cursor",
       R"({"version":1,"hooks":{"afterFileEdit":[)" + user_group +
           R"(],"stop":[{"command":"~/bin/mewlark-hook-logger.sh"}]}})",
       R"({"version":1,"hooks":{"afterFileEdit":[)" + user_group_after +
           R"(],"stop":[{"command":"~/bin/mewlark-hook-logger.sh"}]}})"},
  };
}

// Every "command" text anywhere in the document.
void collect_commands(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "command" && member.is_string()) out.push_back(member.get<std::string>());
      else collect_commands(member, out);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) collect_commands(element, out);
  }
}

TEST(UserHooks, BesideOursSurviveSwitchingOnAndOff) {
  for (const BesideCase& c : beside_cases()) {
    SCOPED_TRACE(c.agent);
    Profile profile;
    const fs::path path = c.path(profile.dir.path());
    spit(path, replaced_all(c.text, "$OURS", Json(c.ours).dump()));

    ASSERT_TRUE(c.on(profile.context));
    std::vector<std::string> commands;
    collect_commands(J(slurp(path)), commands);
    for (const std::string user : {"~/bin/mewlark-hook-logger.sh", c.agent == "codex" ? "my-codex-notify" : "notify-send 'edited'"})
      EXPECT_EQ(std::count(commands.begin(), commands.end(), user), 1) << user;

    auto removed = c.off(profile.context);
    ASSERT_TRUE(removed);
    EXPECT_GE(*removed, 1u);
    EXPECT_EQ(J(slurp(path))["hooks"][c.agent == "cursor" ? "afterFileEdit" : "Stop"],
              J(c.after_off)["hooks"][c.agent == "cursor" ? "afterFileEdit" : "Stop"]);
    Json after = J(slurp(path));
    // Our events that were empty before stay as emptied lists; everything else is as the user had it.
    std::vector<std::string> emptied;
    for (const auto& [event, entries] : after["hooks"].items())
      if (entries.empty()) emptied.push_back(event);
    for (const std::string& event : emptied) after["hooks"].erase(event);
    EXPECT_EQ(after, J(c.after_off));
  }
}

// `command` as an agent runs it: sh -c, with the relay's standard error where the command puts it.
uint32_t run_sh(const std::string& command) {
  platform::ChildSpec spec{.program = "/bin/sh", .args = {"-c", command}};
  spec.capture_stdout = spec.capture_stderr = true;
  auto run = platform::child_process().run(spec, {std::chrono::milliseconds(10'000)});
  EXPECT_TRUE(run) << command;
  return run ? run->exit_code : 999;
}

TEST(UserExtendedCommands, KeepTheirTextThroughStatusChecksAndReGuarding) {
  Profile profile;
  const fs::path path = claude_settings_path(profile.dir.path());
  const fs::path log = profile.dir.path() / "my-hook-errors.log";
  const std::string unguarded = "'/opt/mewlark/bin/mewlark-hook'";
  struct Case {
    std::string found;
    std::string after;  // after a status check
  };
  const Case cases[] = {
      // Already guarded: left exactly as the user wrote it.
      {kGuarded + " 2>>" + log.string(), kGuarded + " 2>>" + log.string()},
      // An earlier version's unguarded command: guarded, the user's text kept.
      {unguarded + " 2>>" + log.string(), kGuarded + " 2>>" + log.string()},
      // A list after our command needs the shell: guarded without exec.
      {unguarded + "; echo done >>" + log.string(),
       "[ -x '/opt/mewlark/bin/mewlark-hook' ] || exit 0; '/opt/mewlark/bin/mewlark-hook'; echo done >>" + log.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    spit(path, R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":)" + Json(c.found).dump() +
                   "}]}]}}");
    ASSERT_TRUE(hook_integration(AgentKind::Claude).refresh(profile.context));
    EXPECT_EQ(J(slurp(path))["hooks"]["Stop"][0]["hooks"][0]["command"], c.after);
    EXPECT_EQ(parse_own_command(c.after)->shape, OwnCommand::Shape::Guarded);
  }

  // The re-guarded commands run as the user meant while the relay is there, and end quietly
  // when it is gone.
  TempDir bin;
  const fs::path relay = bin.path() / "mewlark-hook";
  spit(relay, "#!/bin/sh\necho from-relay >&2\nexit 2\n");
  fs::permissions(relay, fs::perms::owner_all);
  for (const std::string& extra : {" 2>>" + log.string(), "; echo done >>" + log.string()}) {
    SCOPED_TRACE(extra);
    const std::string command = guarded_relay_command(relay.string(), "", extra);
    fs::remove(log);
    const uint32_t code = run_sh(command);
    EXPECT_EQ(slurp(log), extra.starts_with(";") ? "done\n" : "from-relay\n");
    EXPECT_EQ(code, extra.starts_with(";") ? 0u : 2u);
  }
  fs::remove(relay);
  fs::remove(log);
  EXPECT_EQ(run_sh(guarded_relay_command(relay.string(), "", "; echo done >>" + log.string())), 0u);
  EXPECT_FALSE(fs::exists(log));
}

TEST(UserExtendedCommands, KeepTheirTextWhenSwitchedOnAgain) {
  for (const BesideCase& c : beside_cases()) {
    SCOPED_TRACE(c.agent);
    Profile profile;
    const fs::path path = c.path(profile.dir.path());
    ASSERT_TRUE(c.on(profile.context));
    const std::string extended = c.ours + " 2>>/tmp/my-hook-errors.log";
    spit(path, replaced_all(slurp(path), Json(c.ours).dump(), Json(extended).dump()));
    ASSERT_TRUE(c.on(profile.context));
    std::vector<std::string> commands;
    collect_commands(J(slurp(path)), commands);
    EXPECT_FALSE(commands.empty());
    for (const std::string& command : commands) EXPECT_EQ(command, extended);
  }
}

TEST(UserExtendedCommands, CodexKeepsTheTextAndItsTrust) {
  Profile profile;
  ASSERT_TRUE(register_codex_hook(profile.context));
  const fs::path path = codex_hooks_path(profile.dir.path());
  const std::string ours = codex_hook_command(kPosixRelay, CommandStyle::Posix);
  const std::string unguarded = "'/opt/mewlark/bin/mewlark-hook' --source codex";
  spit(path, replaced_all(slurp(path), Json(ours).dump(), Json(unguarded + " 2>>/tmp/codex.log").dump()));
  EXPECT_EQ(hook_integration(AgentKind::Codex).refresh(profile.context), 6u);
  EXPECT_EQ(J(slurp(path))["hooks"]["Stop"][0]["hooks"][0]["command"], ours + " 2>>/tmp/codex.log");
  const CodexHookHealth health = check_codex_hooks(profile.context);
  EXPECT_TRUE(health.runnable) << codex_hook_health_debug(health);
  EXPECT_EQ(hook_integration(AgentKind::Codex).refresh(profile.context), 0u);
}

// ---- A file saved by someone else between our read and our rename ----

// One file we edit and an action that edits it.
struct MeanwhileCase {
  std::string name;
  fs::path file;
  std::string text;                              // what the file holds before
  std::function<std::string(std::string)> save;  // the other program's save of the file
  std::function<bool()> act;                     // our edit; true when it succeeded
  std::function<bool(const std::string&)> ours;  // our edit is in the text
};

class SavedMeanwhile : public ::testing::Test {
 protected:
  std::vector<MeanwhileCase> cases() {
    const fs::path home = profile.dir.path();
    auto json_save = [](std::string text) {
      Json doc = J(text);
      doc["userSaves"] = doc.value("userSaves", 0) + 1;
      return doc.dump();
    };
    auto has_guarded = [](const std::string& text) { return text.find("[ -x ") != std::string::npos; };
    auto has_no_relay = [](const std::string& text) { return text.find("mewlark-hook") == std::string::npos; };
    const std::string registered_claude = R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":)" +
                                          Json(kGuarded).dump() + "}]}]}}";
    const ShellHome shell{.home = home};
    const fs::path extensions = home / "ext";
    return {
        {"claude on", claude_settings_path(home), R"({"model":"opus"})", json_save,
         [&] { return register_claude_code_hook(profile.context).has_value(); }, has_guarded},
        {"claude off", claude_settings_path(home), registered_claude, json_save,
         [&] { return unregister_claude_code_hook(profile.context).has_value(); }, has_no_relay},
        {"claude status check", claude_settings_path(home),
         replaced_all(registered_claude, Json(kGuarded).dump(), "\"'/opt/mewlark/bin/mewlark-hook'\""), json_save,
         [&] { return hook_integration(AgentKind::Claude).refresh(profile.context).has_value(); }, has_guarded},
        {"gemini on", gemini_settings_path(home), R"({"ui":{}})", json_save,
         [&] { return register_gemini_hook(profile.context).has_value(); }, has_guarded},
        {"cursor on", cursor_hooks_path(home), R"({"version":1})", json_save,
         [&] { return register_cursor_hook(profile.context).has_value(); }, has_guarded},
        {"codex on: hooks.json", codex_hooks_path(home), R"({"hooks":{}})", json_save,
         [&] { return register_codex_hook(profile.context).has_value(); }, has_guarded},
        {"codex on: config.toml", codex_config_path(home), "model = \"o3\"\n",
         [](std::string text) { return text + "# saved\n"; },
         [&] { return register_codex_hook(profile.context).has_value(); },
         [](const std::string& text) { return text.find("trusted_hash") != std::string::npos; }},
        {"shell start-up file", home / ".profile", "export EDITOR=vi\n",
         [](std::string text) { return text + "alias ll='ls -l'\n"; },
         [shell, home] { return ensure_shell_path_lines(shell, home / "bin").has_value(); },
         [](const std::string& text) { return text.find(kProfileMarker) != std::string::npos; }},
        {"editor's extension list", extensions / "extensions.json", R"([{"identifier":{"id":"a.b"}}])",
         [](std::string text) { return text.substr(0, text.size() - 1) + R"(,{"identifier":{"id":"c.d"}}])"; },
         [extensions] {
           return update_extensions_manifest(extensions / "extensions.json", [](std::vector<nlohmann::json>& entries) {
                    entries.push_back(Json{{"identifier", {{"id", "mewlark.vscode-bridge"}}}});
                    return true;
                  }).has_value();
         },
         [](const std::string& text) { return text.find("mewlark.vscode-bridge") != std::string::npos; }},
        {"editor's obsolete list", extensions / ".obsolete", R"({"mewlark.vscode-bridge-0.1.0":true,"a.b-1":true})",
         [](std::string text) { return text.substr(0, text.size() - 1) + R"(,"c.d-2":true})"; },
         [extensions] { return clear_obsolete_bridge_markers(extensions).has_value(); },
         [](const std::string& text) { return text.find("mewlark") == std::string::npos; }},
    };
  }

  FakeEnv env;
  ScopedEnv scoped_env{env};
  Profile profile;
};

TEST_F(SavedMeanwhile, TheSaveIsKeptAndOurEditMadeOnIt) {
  for (const MeanwhileCase& c : cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile.dir.path());
    spit(c.file, c.text);
    std::string saved;
    int saves = 0;
    {
      // The other program saves once, just before our first rename of this file.
      ScopedBeforeReplaceCheck meanwhile([&](const fs::path& path) {
        if (path != c.file || saves++ > 0) return;
        saved = c.save(slurp(c.file));
        spit(c.file, saved);
      });
      ASSERT_TRUE(c.act());
    }
    ASSERT_EQ(saves > 0, true);
    const std::string now = slurp(c.file);
    EXPECT_TRUE(c.ours(now)) << now;
    // Their save is in the file: made again on what they saved.
    EXPECT_EQ(c.save(c.text), saved);
    for (const std::string& mark : {std::string("userSaves"), std::string("# saved"), std::string("alias ll"),
                                    std::string("c.d")}) {
      if (saved.find(mark) != std::string::npos) { EXPECT_NE(now.find(mark), std::string::npos) << mark; }
    }
  }
}

TEST_F(SavedMeanwhile, AFileSavedOverAndOverIsLeftAsSavedWithAClearError) {
  for (const MeanwhileCase& c : cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile.dir.path());
    spit(c.file, c.text);
    std::string last;
    {
      ScopedBeforeReplaceCheck meanwhile([&](const fs::path& path) {
        if (path != c.file) return;
        last = c.save(slurp(c.file));
        spit(c.file, last);
      });
      EXPECT_FALSE(c.act());
    }
    EXPECT_EQ(slurp(c.file), last);
  }
  // The error names the file and what to do.
  spit(claude_settings_path(profile.dir.path()), "{}");
  int again = 0;
  ScopedBeforeReplaceCheck meanwhile([&](const fs::path& path) { spit(path, fmt::format("{{\"again\":{}}}", ++again)); });
  auto refused = register_claude_code_hook(profile.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_hook_config_error(refused.error()),
            claude_settings_path(profile.dir.path()).string() +
                " was changed by another program while Mewlark was editing it, 5 times in a row; it was left as "
                "that program saved it: try again");
}

// Switches the Claude Code integration on or off as the settings switch does: its error, if any.
std::optional<HookConfigError> switch_claude(const Profile& profile, bool on) {
  auto done = on ? register_claude_code_hook(profile.context) : unregister_claude_code_hook(profile.context);
  if (done) return std::nullopt;
  return done.error();
}

// A real editor saving the settings beside a user switching the integration on and off: each of
// its saves adds its number to a list, so a save we overwrote is missing from the list later.
TEST(SavedMeanwhileReally, AnEditorSavingBesideSwitchingKeepsItsSaves) {
  Profile profile;
  const fs::path path = claude_settings_path(profile.dir.path());
  spit(path, R"({"saves":[]})");
  constexpr int kSaves = 150;
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int i = 0; i < kSaves; ++i) {
      // The editor reads the file it shows, adds one line, and saves it as editors do (a
      // temporary file renamed over it).
      for (;;) {
        auto text = read_regular_file(path, 1 << 20);
        if (!text) continue;
        Json doc = Json::parse(*text, nullptr, false);
        if (doc.is_discarded()) continue;
        doc["saves"].push_back(i);
        ASSERT_TRUE(write_file_atomic(path, doc.dump()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
  });
  int switches = 0, refused = 0;
  while (!done) {
    const std::optional<HookConfigError> error = switch_claude(profile, switches % 2 == 0);
    // An editor that saves again while we edit, time after time, may get an error back; it
    // loses nothing either.
    if (error) {
      EXPECT_EQ(error->kind, HookConfigError::Kind::Changed) << display_hook_config_error(*error);
      ++refused;
    }
    ++switches;
  }
  editor.join();
  const Json saves = J(slurp(path))["saves"];
  // Every save is there (without the check before the rename, about 60 % of them were lost).
  EXPECT_EQ(saves.size(), kSaves) << switches << " switches, " << refused << " refused";
  EXPECT_GT(switches - refused, 10);
}

// Saves made the way shells (`>`) and many editors make them, emptying the file and writing it
// again in place, and the way other editors do, by renaming a new file over it: thousands of
// them while the integration is switched on and off. A read that catches a file emptied and not
// yet written is no empty document, and no save is ever lost.
TEST(SavedMeanwhileReally, ThousandsOfSavesInPlaceAndByRename) {
  enum class Save { InPlace, ByRename };
  for (Save how : {Save::InPlace, Save::ByRename}) {
    SCOPED_TRACE(how == Save::InPlace ? "in place" : "by rename");
    Profile profile;
    profile.context.app_data_dir = profile.dir.path() / "local" / "Mewlark";
    const fs::path path = claude_settings_path(profile.dir.path());
    spit(path, "{\n  \"saves\": 0\n}\n");
    constexpr int kSaves = 3000;
    std::atomic<bool> done{false};
    int lost = 0;
    std::thread editor([&] {
      Json buffer = J(slurp(path));
      for (int i = 0; i < kSaves; ++i) {
        // A program that saves with `>` reads the file and writes it back changed: its own last
        // save must be what it finds (our edits add only our hooks). An editor saves the buffer
        // it holds: its last save must be what stays.
        Json doc = buffer;
        if (how == Save::InPlace) {
          auto text = read_regular_file(path, 1 << 22);
          ASSERT_TRUE(text);
          doc = Json::parse(*text, nullptr, false);
          ASSERT_FALSE(doc.is_discarded()) << *text;
          if (doc.value("saves", -1) != i) ++lost;
        }
        doc["saves"] = i + 1;
        buffer = doc;
        const std::string out = doc.dump(2);
        if (how == Save::ByRename) {
          ASSERT_TRUE(write_file_atomic(path, out));
        } else {
          // Emptied first, then written in two steps, as a slow writer does.
          const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          const size_t half = out.size() / 2;
          ASSERT_EQ(::write(fd, out.data(), half), static_cast<ssize_t>(half));
          std::this_thread::yield();
          ASSERT_EQ(::write(fd, out.data() + half, out.size() - half), static_cast<ssize_t>(out.size() - half));
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      done = true;
    });
    int switches = 0, refused = 0;
    while (!done) {
      const std::optional<HookConfigError> error = switch_claude(profile, switches % 2 == 0);
      // A file saved again and again may get an error back (it kept changing, or was found
      // half-written every time for a while); it loses nothing either way.
      if (error) {
        EXPECT_TRUE(error->kind == HookConfigError::Kind::Changed ||
                    display_hook_config_error(*error).find("is being written by another program") != std::string::npos)
            << display_hook_config_error(*error);
        ++refused;
      }
      ++switches;
    }
    editor.join();
    EXPECT_EQ(lost, 0) << switches << " switches, " << refused << " refused";
    // The last save stands, or our last edit was made on it.
    EXPECT_EQ(J(slurp(path))["saves"], kSaves);
    EXPECT_GT(switches - refused, 10);
  }
}

}  // namespace
}  // namespace mewlark::agents
