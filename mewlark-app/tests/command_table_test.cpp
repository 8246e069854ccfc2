/*
 * Tests the command table, which finds a command's spec and body by name, and the core commands
 * registered in it. A call has its arguments checked and then its window guarded before the body
 * runs, and the outcome comes back through a responder. The tests supply a recording responder and
 * mostly a spawner that runs tasks in place, so the answer can be read as soon as handle()
 * returns. The table's own tests use generated or handwritten arguments with small bodies; the
 * core command tests use the real bodies over a temporary folder and fakes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "dispatch_test_support.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/base/env.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/env_fake.h"
#include "mewlark/base/version.h"
#include "recording_sound_sink.h"
#include "test_support.h"

namespace mewlark {
namespace {

// Every command's spec, in the protocol's order, found by name as the table finds it.
std::vector<CommandSpec> every_command_spec() {
  // Relies on each name in kNames having a spec, as the result of the lookup is dereferenced
  // directly.
  std::vector<CommandSpec> specs;
  for (std::string_view name : commands::kNames) specs.push_back(*find_command_spec(name));
  return specs;
}

// What a responder was told: resolve() fills the value and reject() the error, and the other stays
// empty. A command that resolves with JSON null still has a value, which differs from having none.
struct Answer {
  std::optional<Json> value;
  std::optional<std::string> error;
};

// Keeps each answer instead of only the latest, so that call() can notice a command that answers
// twice.
class RecordingResponder final : public CommandResponder {
 public:
  void resolve(const Json& value) override {
    std::lock_guard lock(mutex_);
    answers_.push_back({value, std::nullopt});
  }
  void reject(std::string error) override {
    std::lock_guard lock(mutex_);
    answers_.push_back({std::nullopt, std::move(error)});
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

// Valid arguments for a spec: a value of the right type for every key, optional ones left out.
Json sample_args(const CommandSpec& spec) {
  Json args = Json::object();
  for (const ArgSpec& arg : spec.args) {
    // Leaving optional keys out makes each sample also check that their absence is accepted.
    if (arg.optional) continue;
    switch (arg.type) {
      case ArgType::Text: args[std::string(arg.key)] = "x"; break;
      case ArgType::Boolean: args[std::string(arg.key)] = true; break;
      case ArgType::Unsigned:
      // 1 is in range for signed and unsigned integers alike.
      case ArgType::Integer: args[std::string(arg.key)] = 1; break;
      case ArgType::Number: args[std::string(arg.key)] = 1.5; break;
      case ArgType::Object:
      case ArgType::Any: args[std::string(arg.key)] = Json::object(); break;
    }
  }
  return args;
}

// Runs one command and returns its single answer. The answers are read right after handle(), so
// the table's spawner must run its task in place, and the name must be known and wired. If no
// answer came, the failure is reported and an empty Answer returned, which avoids calling front()
// on an empty vector.
Answer call(CommandTable& table, std::string_view window, std::string_view name, const Json& args) {
  auto responder = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(table.handle(window, name, args, responder)) << name;
  auto answers = responder->answers();
  EXPECT_EQ(answers.size(), 1u) << name;
  return answers.empty() ? Answer{} : answers.front();
}

TEST(CommandTable, SpecsCoverTheSixtyCommands) {
  // A set, so a name listed twice would lower the count.
  std::set<std::string_view> names;
  size_t async = 0;
  for (const auto& spec : every_command_spec()) {
    names.insert(spec.name);
    // The flag adds 0 or 1, so the sum counts the async specs.
    async += spec.async;
  }
  EXPECT_EQ(names.size(), 61u);
  // The eleven of the session supervisor, terminal focus, updates and the settings window, the
  // seven that wait on a probe (the IDE bridges' status, install and uninstall; WezTerm's), and
  // the nineteen that read or write the agents' files or the shells' start-up files (which wait
  // while another program is still saving one), setting Claude Code's title switch and the
  // consent dialog's preview among them.
  EXPECT_EQ(async, 37u);
  // A check by name, since the total would stay right if one command lost the flag and another
  // gained it.
  for (std::string_view waits : {"vscode_bridge_status", "install_cursor_bridge", "wezterm_integration_status", "set_setting",
                                 "register_claude_code_hook", "claude_code_hook_preview", "unregister_gemini_hook",
                                 "is_cursor_hook_registered",
                                 "codex_hook_health", "install_statusline_wrapper", "install_cli_launchers"})
    EXPECT_TRUE(find_command_spec(waits)->async) << waits;
}

// Every command, from every kind of window: its guard decides, and argument errors come first.
TEST(CommandTable, GuardsAndArgumentsOfEveryCommand) {
  testing::LogCapture logs;
  int spawned = 0;
  // Runs the task in place and counts it, so the test can show at its end that some commands went
  // through the spawner.
  CommandTable table([&](std::function<void()> task) {
    ++spawned;
    task();
  });
  // The body echoes the calling window, so a resolved answer proves that the guard let the call in
  // and shows which label the body received.
  for (const auto& spec : every_command_spec())
    ASSERT_TRUE(table.set_body(spec.name, [](const CommandCall& call) -> CommandResult { return call.window; }));

  for (const auto& spec : every_command_spec()) {
    for (std::string_view window : {"main", "settings", "third"}) {
      // The guard rules spelled out independently of the table: Main and Settings accept only
      // their own label, Trusted accepts both, and "third" passes only where there is no guard.
      const bool allowed = spec.guard == Guard::None || (spec.guard == Guard::Main && window == "main") ||
                           (spec.guard == Guard::Settings && window == "settings") ||
                           (spec.guard == Guard::Trusted && window != "third");
      Answer answer = call(table, window, spec.name, sample_args(spec));
      if (allowed) {
        EXPECT_EQ(answer.value, Json(window)) << spec.name << " from " << window;
      } else {
        EXPECT_EQ(answer.error, "command not allowed from webview '" + std::string(window) + "'") << spec.name;
      }
    }
    for (const ArgSpec& arg : spec.args) {
      if (arg.optional) {
        // An explicit null must count like a missing key. From main the call then succeeds unless
        // the guard is Settings, the one guard that refuses main.
        Json with_null = sample_args(spec);
        with_null[std::string(arg.key)] = nullptr;
        EXPECT_TRUE(call(table, "main", spec.name, with_null).value || spec.guard == Guard::Settings) << arg.key;
        continue;
      }
      // Missing, then ill-typed: the argument error, also from a window the guard would refuse.
      Json missing = sample_args(spec);
      missing.erase(std::string(arg.key));
      Answer refused = call(table, "third", spec.name, missing);
      ASSERT_TRUE(refused.error) << spec.name;
      EXPECT_NE(refused.error->find(std::string(arg.key)), std::string::npos) << *refused.error;
      EXPECT_NE(refused.error->find(std::string(spec.name)), std::string::npos) << *refused.error;
      // A missing key was refused above even for Any, but no value can have the wrong type for it.
      if (arg.type == ArgType::Any) continue;
      Json wrong = sample_args(spec);
      // Text gets the number 3 and the other types get the string "3", so the check also shows
      // that a numeric string is not converted to a number.
      wrong[std::string(arg.key)] = arg.type == ArgType::Text ? Json(3) : Json("3");
      Answer ill_typed = call(table, "third", spec.name, wrong);
      ASSERT_TRUE(ill_typed.error) << spec.name;
      EXPECT_TRUE(ill_typed.error->starts_with("invalid args `" + std::string(arg.key) + "` for command `" +
                                               std::string(spec.name) + "`"))
          << *ill_typed.error;
    }
  }
  EXPECT_GT(spawned, 0);
  EXPECT_NE(logs.lines().size(), 0u);
}

TEST(CommandTable, GuardRefusalIsLoggedWithTheLabel) {
  testing::LogCapture logs;
  // Three refusals in a fixed order, one per guard function; the log lines below are matched to
  // them by index.
  EXPECT_EQ(require_trusted_webview("x").error(), "command not allowed from webview 'x'");
  EXPECT_FALSE(require_main_webview("settings"));
  EXPECT_FALSE(require_settings_webview("Settings"));  // labels are compared as bytes
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("rejected settings command invocation from untrusted webview label=\"x\""), std::string::npos);
  EXPECT_NE(lines[1].find("rejected sensitive command invocation from non-main webview label=\"settings\""), std::string::npos);
  EXPECT_NE(lines[2].find("rejected settings-window command invocation from non-settings webview"), std::string::npos);
}

TEST(CommandTable, UnknownOrUnwiredNamesAreNotHandled) {
  // No spawner is given, because no call in this test gets as far as running a body.
  CommandTable table(nullptr);
  table.set_body("ping", [](const CommandCall&) -> CommandResult { return "v"; });
  auto responder = std::make_shared<RecordingResponder>();
  // Names are matched exactly, so "Ping" does not find "ping". An unhandled call returns false and
  // leaves the responder without an answer.
  EXPECT_FALSE(table.handle("main", "Ping", Json::object(), responder));
  EXPECT_FALSE(table.handle("main", "list_monitors", Json::object(), responder));  // not wired here
  EXPECT_FALSE(table.set_body("no_such_command", nullptr));
  EXPECT_TRUE(responder->answers().empty());
}

// A body wired by the command's type gets the arguments the table checked, read into their C++
// types: a non-negative integer however JSON holds it, a null optional as none, any JSON as is.
TEST(CommandTable, TypedBodiesReadTheCheckedArguments) {
  CommandTable table([](std::function<void()> task) { task(); });
  // Both stay empty until a body runs, so the assertions that they hold a value prove that the
  // call arrived.
  std::optional<commands::AnswerQuestionInTerminal::Args> terminal;
  std::optional<commands::RespondToQuestion::Args> question;
  table.set_body<commands::AnswerQuestionInTerminal>(
      [&](const CommandCall&, const commands::AnswerQuestionInTerminal::Args& args) -> CommandResult {
        terminal = args;
        return nullptr;
      });
  table.set_body<commands::RespondToQuestion>(
      [&](const CommandCall&, const commands::RespondToQuestion::Args& args) -> CommandResult {
        question = args;
        return nullptr;
      });

  // One call covers a negative integer, a positive one for an unsigned field and a null optional.
  call(table, "main", "answer_question_in_terminal",
       Json::parse(R"({"sessionId":"s","choiceIndex":-2,"optionCount":3,"freeform":null})"));
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->session_id, "s");
  EXPECT_EQ(terminal->choice_index, -2);
  EXPECT_EQ(terminal->option_count, 3u);
  EXPECT_EQ(terminal->freeform, std::nullopt);
  // The largest uint64_t, 2^64 - 1, must arrive unchanged; a detour through a double would round
  // it. The first call had set the choice index to -2, so finding none now shows that the missing
  // key was read as empty.
  call(table, "main", "answer_question_in_terminal", Json::parse(R"({"sessionId":"t","optionCount":18446744073709551615})"));
  EXPECT_EQ(terminal->choice_index, std::nullopt);
  EXPECT_EQ(terminal->option_count, 18446744073709551615u);

  // Null has two meanings here: answers takes any JSON and keeps the null as its value, while the
  // optional answerSources becomes an empty optional, just like the missing sessionId.
  call(table, "main", "respond_to_question", Json::parse(R"({"requestId":"r","answers":null,"answerSources":null})"));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->request_id, "r");
  EXPECT_TRUE(question->answers.is_null());
  EXPECT_EQ(question->answer_sources, std::nullopt);
  EXPECT_EQ(question->session_id, std::nullopt);
}

// Registers the real core commands once per test, over a state without a store, a recording host
// and a recording sound sink.
class CoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any command runs, so that paths built from LOCALAPPDATA fall in the test's
    // temporary folder.
    env_.set("LOCALAPPDATA", dir_.path().string());
    register_core_commands(table_, {.app = app_, .state = state_, .sounds = sounds_});
  }
  Answer run(std::string_view window, std::string_view name, Json args = Json::object()) {
    return call(table_, window, name, args);
  }

  testing::TempDir dir_;
  FakeEnv env_;
  // Declared after env_, which it refers to, and before the state and the table, so those are
  // built with the fake environment in place.
  ScopedEnv scoped_{env_};
  testing::LogCapture logs_;
  testing::RecordingHost host_;
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(AppHandle{host_, host_});
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
  std::shared_ptr<RecordingSoundSink> sounds_ = std::make_shared<RecordingSoundSink>();
  CommandTable table_{[](std::function<void()> task) { task(); }};
};

TEST_F(CoreCommandsTest, PingThemeAndSounds) {
  // ping has no guard, so even a window label that nothing else knows gets the version.
  for (const char* window : {"main", "settings", "other"}) EXPECT_EQ(run(window, "ping").value, "v" + std::string(kProductVersion));
  EXPECT_EQ(run("main", "get_system_theme").value,
            (Json{{"accent", "#0078D4"}, {"accentRgba", "rgba(0,120,212,1.000)"}, {"darkMode", true}}));
  // The number is read as alpha, red, green, blue: C8 is 200, and 200 / 255 gives 0.784, while 40,
  // 80 and FF give 64, 128 and 255. The hex form leaves alpha out.
  const Json theme = system_theme_json(0xC84080FFu);
  EXPECT_EQ(theme["accent"], "#4080FF");
  EXPECT_EQ(theme["accentRgba"], "rgba(64,128,255,0.784)");

  EXPECT_EQ(run("main", "play_sound_effect", {{"kind", "Tap"}}).value, Json(nullptr));
  EXPECT_EQ(sounds_->kinds(), std::vector<std::string>{"Tap"});
  EXPECT_EQ(beep_pattern("Tap"), beep_pattern("permission"));
  EXPECT_EQ(beep_pattern("allow"), (std::vector<Tone>{{523, 55}, {659, 55}, {784, 95}}));
}

TEST_F(CoreCommandsTest, DebugModeSwitchFile) {
  EXPECT_EQ(run("main", "get_debug_mode_enabled").value, false);
  // The command answers with the state after the change, so enabling gives true and disabling
  // gives false.
  EXPECT_EQ(run("settings", "set_debug_mode_enabled", {{"enabled", true}}).value, true);
  std::ifstream in(debug_flag_path());
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "1");
  EXPECT_EQ(run("main", "get_debug_mode_enabled").value, true);
  EXPECT_EQ(run("main", "set_debug_mode_enabled", {{"enabled", false}}).value, false);
  EXPECT_EQ(run("main", "set_debug_mode_enabled", {{"enabled", false}}).value, false);  // already gone
  EXPECT_EQ(run("main", "get_debug_mode_enabled").value, false);
  bool logged = false;
  // The lines are searched and not indexed, so other log output does not disturb the check.
  for (const auto& line : logs_.lines())
    logged |= line.find("debug mode toggled — takes effect on next restart enabled=true") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A switch that cannot be removed stays on: the page must hear that, not a false "off".
TEST_F(CoreCommandsTest, DebugModeOffFailsWhenTheSwitchCannotBeRemoved) {
  // A directory with an entry in it stands where the switch file would be. A plain remove fails on
  // a directory that is not empty, which forces the error without changing permissions.
  std::filesystem::create_directories(debug_flag_path() / "pinned");
  const auto answer = run("settings", "set_debug_mode_enabled", {{"enabled", false}});
  ASSERT_TRUE(answer.error);
  // Only the prefix is compared, because the system's error text after it can vary.
  EXPECT_TRUE(answer.error->starts_with("could not remove " + debug_flag_path().string() + ": ")) << *answer.error;
  EXPECT_EQ(run("main", "get_debug_mode_enabled").value, true);
  // The toggle must not be logged as done when the removal failed.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("enabled=false"), std::string::npos) << line;
}

TEST_F(CoreCommandsTest, LegalDocuments) {
  auto notices = run("settings", "get_legal_document", {{"kind", "third_party_notices"}});
  ASSERT_TRUE(notices.value);
  EXPECT_EQ((*notices.value)["title"], "Acknowledgements");
  const std::string body = (*notices.value)["body"];
  EXPECT_TRUE(body.starts_with("# Acknowledgements\n"));
  EXPECT_NE(body.find("## Key Open Source Projects"), std::string::npos);
  EXPECT_NE(body.find("- SQLite · "), std::string::npos);
  EXPECT_EQ(run("settings", "get_legal_document", {{"kind", "acknowledgements"}}).value->at("kind"), "acknowledgements");
  // The kind is matched by exact case, and the error repeats it as it was given.
  EXPECT_EQ(run("settings", "get_legal_document", {{"kind", "Acknowledgements"}}).error,
            "unknown legal document: Acknowledgements");
  EXPECT_EQ(run("main", "get_legal_document", {{"kind", "acknowledgements"}}).error,
            "command not allowed from webview 'main'");
}

TEST_F(CoreCommandsTest, SessionsAndAnswerCommands) {
  EXPECT_EQ(run("main", "list_sessions").value, Json::array());
  EXPECT_EQ(run("main", "archive_session", {{"sessionId", "nope"}}).error, "session nope not found");
  // The guard answers before the request is looked up, so the settings window gets the same
  // refusal whether or not "r" is pending.
  EXPECT_EQ(run("settings", "respond_to_permission", {{"requestId", "r"}, {"allow", true}}).error,
            "command not allowed from webview 'settings'");
  // From main the same command passes the guard, takes the null remember as absent and fails only
  // because no such request is pending.
  EXPECT_EQ(run("main", "respond_to_permission", {{"requestId", "r"}, {"allow", true}, {"remember", nullptr}}).error,
            "no pending permission request: r");
  EXPECT_EQ(run("main", "respond_to_question", {{"requestId", "q"}, {"answers", {{"0", "a"}}}}).error,
            "no pending question request: q");
  // With nothing to revoke the command still succeeds and reports a count of 0.
  EXPECT_EQ(run("settings", "revoke_all_grants").value, 0);
  // The state was made without a store. Only the presence of an error is checked, not its wording.
  EXPECT_EQ(run("main", "set_setting", {{"key", "display.monitor_index"}, {"value", "1"}}).error.has_value(), true);
}

}  // namespace
}  // namespace mewlark
