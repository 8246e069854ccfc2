// The application's services as the desktop program and the harness build them: every command
// but the window commands is wired, no service is left unset, and each service that a no-op could
// stand in for unnoticed reaches the real thing (the WezTerm sync, the scanners' pane inference and IDE
// tab capture, the answer's settle wait on the runtime, the WezTerm start-up probe off the
// calling thread, the launcher folder on the PATH of children, GLib's records in our log).

#include <glib.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include <asio/io_context.hpp>

#include "commands_wiring_support.h"
#include "recording_sound_sink.h"
#include "mewlark/app/composition.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/platform/windows_fake.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/host.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/base/env_system.h"
#include "mewlark/base/env_fake.h"

namespace mewlark {

// Whether a body is wired for a name (the table's own check, short of calling the command).
struct CommandTableProbe {
  static bool has_body(const CommandTable& table, std::string_view name) {
    return table.bodies_.find(name) != table.bodies_.end();
  }
};

namespace testing {
namespace {

// A stand-in `wezterm` on the test's PATH: logs its arguments, reports a version and lists one
// pane whose title names the agent.
constexpr std::string_view kWezTerm = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/wezterm-calls.log"
case "$1" in
  --version) echo "wezterm 20240203"; exit 0 ;;
  cli) printf '%s' '[{"pane_id":7,"tab_id":3,"title":"claude"}]'; exit 0 ;;
esac
exit 1
)";

class CompositionTest : public ::testing::Test {
 protected:
  CompositionTest() {
    for (const auto& dir : {home, local, bin}) std::filesystem::create_directories(dir);
    env_.set("HOME", home.string());
    env_.set("USERPROFILE", home.string());
    env_.set("LOCALAPPDATA", local.string());
    env_.set("PATH", bin.string());
    write_text(bin / "wezterm", kWezTerm, true);
    auto opened = open_storage_at(tmp_.path() / "db" / "mewlark.db");
    EXPECT_TRUE(opened);
    if (opened) store = *opened;
    state = make_app_state({}, store);
    app = std::make_shared<AppHandle>(AppHandle{host, host});
    services = compose_app({.app = app,
                            .state = state,
                            .runtime = &runtime,
                            .sounds = std::make_shared<RecordingSoundSink>(),
                            .version = "5.1.2"});
  }
  ~CompositionTest() override {
    discovery::wezterm_support_override().store(0);
    discovery::wezterm_cli_override().store(0);
  }

  std::shared_ptr<AnswerRecorder> send(std::string_view window, std::string_view name, const Json& args) {
    auto recorder = std::make_shared<AnswerRecorder>();
    EXPECT_TRUE(services.commands->handle(window, name, args, recorder)) << name << " has no body";
    return recorder;
  }
  std::vector<std::string> wezterm_calls() const {
    std::ifstream in(bin / "wezterm-calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir tmp_;
  const std::filesystem::path home = tmp_.path() / "home";
  const std::filesystem::path local = tmp_.path() / "local";
  const std::filesystem::path bin = tmp_.path() / "bin";
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  std::shared_ptr<Storage> store;
  std::shared_ptr<AppState> state;
  RecordingHost host;
  std::shared_ptr<AppHandle> app;
  // Not run by threads: each test runs what the runtime holds on its own thread, when it chooses.
  asio::io_context runtime;
  AppServices services;
};

#define EXPECT_BOUND(service) EXPECT_TRUE(static_cast<bool>(service)) << #service " is left unset"

TEST_F(CompositionTest, EveryCommandButTheWindowOnesAndEveryServiceIsBound) {
  const std::set<std::string_view> window_commands = {
      "list_monitors",     "set_active_monitor", "recenter_window",       "repair_window_visuals", "set_bar_size",
      "is_cursor_over_bar", "open_settings_window", "close_settings_window", "quit_app"};
  for (std::string_view name : commands::kNames)
    EXPECT_EQ(CommandTableProbe::has_body(*services.commands, name), !window_commands.contains(name)) << name;

  EXPECT_BOUND(services.spawn);
  EXPECT_BOUND(services.core.sync_wezterm);
  EXPECT_TRUE(services.core.sounds);
  EXPECT_TRUE(services.updates);
  EXPECT_BOUND(services.integrations.bridge.source_dir);

  const discovery::ScannerServices& scanners = services.scanners;
  EXPECT_BOUND(scanners.sync_wezterm);
  EXPECT_BOUND(scanners.wt_tab_ordinals_by_name);
  EXPECT_BOUND(scanners.infer_wt_tab_by_name);
  EXPECT_BOUND(scanners.capture_ide_terminal_tab);
  EXPECT_BOUND(scanners.panes);
  EXPECT_BOUND(scanners.stamp_console_title);

  // Focus, answer and dismiss ask the same services of the application.
  const terminal::RouteServices& route = services.terminal.services;
  EXPECT_BOUND(route.sessions);
  EXPECT_BOUND(route.setting);
  EXPECT_BOUND(route.wezterm);
  EXPECT_BOUND(route.update_identity);
  EXPECT_BOUND(services.terminal.wait);

  const terminal::DismissServices& dismiss = services.terminal.dismiss;
  EXPECT_BOUND(dismiss.insert_dismissed);
  EXPECT_BOUND(dismiss.erase_dismissed);
  EXPECT_BOUND(dismiss.remove_session);
  EXPECT_BOUND(dismiss.emit_sessions_update);

  const usage::UsageSources& usage = services.usage;
  EXPECT_BOUND(usage.statusline_fresh);
  EXPECT_BOUND(usage.statusline_stale);
  EXPECT_BOUND(usage.oauth_live);
  EXPECT_BOUND(usage.codex_live);
  EXPECT_BOUND(usage.gemini_live);
  EXPECT_BOUND(usage.claude_jsonl);
  EXPECT_TRUE(usage.slots);
}

// Agent claude.exe (100) in bash (101) in the WezTerm GUI (102).
TEST_F(CompositionTest, WezTermSwitchesFollowTheSettingAndScansGetTheInferredPane) {
  platform::FakeProcessTable processes;
  for (auto [pid, parent, name] : {std::tuple{100u, 101u, "claude.exe"}, std::tuple{101u, 102u, "bash.exe"},
                                   std::tuple{102u, 1u, "wezterm-gui.exe"}}) {
    platform::FakeProcessTable::Row row;
    row.pid = pid;
    row.parent_pid = parent;
    row.name = name;
    processes.add(std::move(row));
  }
  // The agent's own environment names its pane: only such a pane goes on a scan's record.
  processes.row(100)->environment["WEZTERM_PANE"] = "7";
  platform::ScopedProcessTable scoped_processes(processes);
  const std::vector<terminal::Pid> chain = {100, 101, 102};

  // A setting may edit an agent's file (Claude Code's title switch): it is answered on the runtime.
  auto set = [&](std::string_view value) {
    auto pending = send("settings", "set_setting", {{"key", "integrations.wezterm_enabled"}, {"value", value}});
    while (!pending->answer() && runtime.run_one() > 0) {
    }
    runtime.restart();
    auto answer = pending->answer();
    ASSERT_TRUE(answer && answer->value) << (answer ? answer->error.value_or("") : "no answer");
  };
  set("true");
  EXPECT_EQ(discovery::wezterm_support_override().load(), 2);
  EXPECT_EQ(discovery::wezterm_cli_override().load(), 2);
  auto pane = services.scanners.panes(chain, 102);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->pane_id, "7");
  EXPECT_EQ(pane->socket, (home / ".local/share/wezterm/gui-sock-102").string());
  EXPECT_EQ(wezterm_calls(), std::vector<std::string>{"cli list --format json"});

  set("false");
  EXPECT_EQ(discovery::wezterm_support_override().load(), 1);
  EXPECT_EQ(discovery::wezterm_cli_override().load(), 1);
  EXPECT_FALSE(services.scanners.panes(chain, 102));
  EXPECT_EQ(wezterm_calls().size(), 1u) << "no WezTerm child runs while the integration is off";

  // A pane guessed from its title alone never goes on a scan's record.
  set("true");
  processes.row(100)->environment.erase("WEZTERM_PANE");
  EXPECT_FALSE(services.scanners.panes(chain, 102));
  EXPECT_EQ(wezterm_calls().size(), 2u);
}

TEST_F(CompositionTest, IdeTerminalTabCaptureGoesThroughUiAutomation) {
  platform::FakeWindows windows;
  windows.add({.handle = 500, .pid = 77, .title = "project - Visual Studio Code"});
  platform::ScopedWindows scoped_windows(windows);
  // This platform's own backend has no UI Automation: nothing is captured.
  EXPECT_FALSE(services.scanners.capture_ide_terminal_tab(77));

  platform::FakeUiAutomation automation;
  auto editor = platform::FakeUiAutomation::tab("main.cpp", "editor-1", true);
  auto terminal_tab = platform::FakeUiAutomation::tab("bash", "terminal-2", true);
  terminal_tab.class_name = "terminal-tab";
  automation.set_tree(500, {editor, terminal_tab});
  platform::ScopedUiAutomation scoped_automation(automation);
  auto captured = services.scanners.capture_ide_terminal_tab(77);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->automation_id, "terminal-2");
  EXPECT_EQ(captured->name, "bash");
  EXPECT_EQ(captured->ordinal, 0u);
}

TEST_F(CompositionTest, TheAnswersSettleWaitHoldsNoRuntimeThread) {
  bool resumed = false;
  services.terminal.wait(520, [&resumed] { resumed = true; });
  EXPECT_FALSE(resumed) << "the wait must come back before its time is up";
  while (!resumed && runtime.run_one() > 0) {
  }
  EXPECT_TRUE(resumed);
  runtime.restart();

  // The whole command: the terminal comes forward, the runtime is free while the answer settles,
  // and the shortcut goes out when the wait is over.
  platform::FakeWindows windows;
  windows.add({.handle = 77, .pid = 4242, .title = "agent"});
  platform::ScopedWindows scoped_windows(windows);
  platform::FakeProcessTable processes;  // no console for the agent: the choice goes to its window
  platform::ScopedProcessTable scoped_processes(processes);
  processes.add({.pid = 4242, .parent_pid = 1, .name = "xterm"});
  processes.add({.pid = 4243, .parent_pid = 4242, .name = "claude",
                 .groups = platform::ProcessGroups{4243, 4243, "/dev/pts/5"}});  // in front
  Session record;
  record.id = "q";
  record.identity.pid_chain = {4244, 4243, 4242};
  record.identity.host_kind = terminal::TerminalHostKind::Unknown;
  state->sessions->lock()->emplace("q", record);

  auto pending = send("main", "answer_question_in_terminal", {{"sessionId", "q"}, {"choiceIndex", 1}, {"optionCount", 3}});
  EXPECT_FALSE(pending->answer()) << "asynchronous: nothing runs on the calling thread";
  runtime.poll();
  EXPECT_FALSE(pending->answer()) << "the runtime thread came back while the answer settles";
  EXPECT_NE(std::find(windows.calls.begin(), windows.calls.end(), "activate 77"), windows.calls.end());
  EXPECT_EQ(std::count_if(windows.calls.begin(), windows.calls.end(), [](const auto& c) { return c.starts_with("key"); }), 0);
  while (!pending->answer() && runtime.run_one() > 0) {
  }
  ASSERT_TRUE(pending->answer());
  EXPECT_EQ(pending->answer()->value, Json(nullptr)) << pending->answer()->error.value_or("");
  EXPECT_EQ(windows.calls.back(), "key ctrl+2");
}

TEST_F(CompositionTest, SetUpProbesASwitchedOnWezTermOnTheRuntimeOnly) {
  LogCapture logs;
  ASSERT_TRUE(store->set_setting("integrations.wezterm_enabled", "false"));
  start_background_tasks(services);
  EXPECT_EQ(logs.matching("WezTerm integration disabled at startup").size(), 1u);
  EXPECT_EQ(discovery::wezterm_support_override().load(), 1);
  runtime.poll();
  EXPECT_TRUE(wezterm_calls().empty());
  EXPECT_TRUE(logs.matching("WezTerm integration startup status").empty());

  ASSERT_TRUE(store->set_setting("integrations.wezterm_enabled", "true"));
  start_background_tasks(services);
  EXPECT_EQ(discovery::wezterm_support_override().load(), 2);
  EXPECT_TRUE(wezterm_calls().empty()) << "the probe ran on the calling thread";
  runtime.poll();
  EXPECT_EQ(wezterm_calls(), (std::vector<std::string>{"--version", "cli list --format json"}));
  auto status = logs.matching("WezTerm integration startup status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].find("source_available=true responding=true pane_count=1 timed_out=false"), std::string::npos)
      << status[0];
}

TEST_F(CompositionTest, ChildrenGetTheLauncherFolderTheInstallPutOnThePath) {
  // The real environment of this process, with the profile and data folders pointed at the test's.
  SystemEnv system;
  ScopedEnv scoped_system(system);
  system.set_override("HOME", home.string());
  system.set_override("USERPROFILE", home.string());
  system.set_override("LOCALAPPDATA", local.string());
  const auto program_dir = tmp_.path() / "program";
  write_text(program_dir / "mewlark-cli", "#!/bin/sh\n", true);
  platform::FakeProcessTable processes;
  processes.set_own_executable_path((program_dir / "mewlark-app").string());
  platform::ScopedProcessTable scoped_processes(processes);

  // It writes the user's files, so it runs on the runtime, off the UI thread.
  auto pending = send("settings", "install_cli_launchers", Json::object());
  while (!pending->answer() && runtime.run_one() > 0) {
  }
  auto installed = pending->answer();
  ASSERT_TRUE(installed && installed->value) << (installed ? installed->error.value_or("") : "no answer");
  const std::string folder = installed->value->get<std::string>();
  EXPECT_EQ(folder, (local / "Mewlark" / "bin").string());

  auto child = platform::child_process().run({"/bin/sh", {"-c", "printf %s \"$PATH\""}, {}, true}, {});
  ASSERT_TRUE(child) << child.error().message;
  const std::string path = ":" + child->stdout_bytes + ":";
  EXPECT_NE(path.find(":" + folder + ":"), std::string::npos) << child->stdout_bytes;
  // Without touching this process's own environment.
  const char* own = std::getenv("PATH");
  EXPECT_EQ(std::string(own ? own : "").find(folder), std::string::npos);
}

TEST(GlibLogTest, GtkAndWebKitRecordsLandInTheLog) {
  LogCapture logs;
  route_glib_logging_into_pipeline();
  route_glib_logging_into_pipeline();  // a second call changes nothing
  g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
  g_log("WebKit", G_LOG_LEVEL_CRITICAL, "web process %d crashed", 42);
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "no domain");

  auto warning = logs.matching("gtk_widget_show");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_NE(warning[0].find(" WARN gtk: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed domain=\"Gtk\""),
            std::string::npos)
      << warning[0];
  auto critical = logs.matching("web process 42 crashed");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_NE(critical[0].find("ERROR gtk: web process 42 crashed domain=\"WebKit\""), std::string::npos) << critical[0];
  auto plain = logs.matching("no domain");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_NE(plain[0].find(" INFO gtk: no domain domain=none"), std::string::npos) << plain[0];
  if (!std::getenv("G_MESSAGES_DEBUG")) {
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "compositing noise");
    EXPECT_TRUE(logs.matching("compositing noise").empty());
  }
}

}  // namespace
}  // namespace testing
}  // namespace mewlark
