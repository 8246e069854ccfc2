// The focus command over a scripted platform: the store's copy, the session's place and the route
// chosen for it, with stand-ins for the bridge extension and the editors' and Windows Terminal's
// tab elements.

#include <gtest/gtest.h>

#include <map>

#include "fixtures.h"
#include "mewlark/platform/child_process_fake.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/ide_bridge.h"
#include "route_timings.h"
#include "temp_dir.h"
#include "stand_in_bridge.h"
#include "window/evidence.h"

namespace mewlark::terminal {
namespace {

using platform::ChildError;
using platform::FakeUiAutomation;
using testing::FakePlatform;
using testing::LogCapture;

// Drives focus_terminal, and in one test focus_session_window, against fake processes, windows,
// tab elements and child commands, then checks which pid or error comes back and which window was
// brought forward. A test fills store_ and the fakes first. The callbacks in services_ read store_
// and settings_ at call time, so a test can change either between two calls and see another route
// taken. What the code did is then read from records the fakes keep: windows_.calls, uia_.calls,
// children_.calls, settings_read_ and the log capture.
class FocusDispatch : public FakePlatform {
 protected:
  FocusDispatch() {
    // Builds a new list on each call, so later edits to store_ show up in the next focus_terminal.
    // The map keeps the ids sorted, which lets a test expect them in a fixed order in the log.
    services_.sessions = [this] {
      std::vector<StoredSession> copied;
      for (const auto& [sid, identity] : store_) copied.push_back({sid, "claude", identity, 0});
      return copied;
    };
    // The key is recorded before the lookup, so a test can tell that a setting was consulted even
    // when it has no value and the caller's fallback is returned.
    services_.setting = [this](std::string_view key, bool fallback) {
      settings_read_.emplace_back(key);
      auto it = settings_.find(std::string(key));
      return it == settings_.end() ? fallback : it->second;
    };
    env_.set("LOCALAPPDATA", (scratch_.path() / "local").string());
    // This is the same profile directory in which bridge() creates the extension folder, so the
    // two paths must stay in step.
    env_.set("USERPROFILE", (scratch_.path() / "profile").string());
    services_.timings.bridge = mewlark::testing::kQuickBridge;
    // Windows Terminal's own command line is not there: its tabs are selected as elements.
    children_.respond = [](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, ChildError> {
      if (spec.program == "wt") return std::unexpected(ChildError{ChildError::Kind::NotFound, "wt"});
      return platform::ChildResult{};
    };
  }

  // The selections the tab elements saw.
  std::vector<std::string> selected() const {
    std::vector<std::string> out;
    // The prefix "select " is seven characters long, so "select zsh" yields "zsh". Other recorded
    // calls are left out, and the order of the selections is kept.
    for (const auto& call : uia_.calls)
      if (call.starts_with("select ")) out.push_back(call.substr(7));
    return out;
  }
  // The bridge extension installed for an editor, answering with `status`.
  std::unique_ptr<testing::StandInExtension> bridge(TerminalHostKind host, std::string status) {
    // Any host other than VsCode gets the .cursor profile, so this helper suits only these two
    // editors.
    const auto profile = scratch_.path() / "profile" / (host == TerminalHostKind::VsCode ? ".vscode" : ".cursor");
    std::filesystem::create_directories(profile / "extensions" / "mewlark.vscode-bridge-0.2.0");
    return std::make_unique<testing::StandInExtension>(ide_bridge_dir(host) / "requests", std::move(status));
  }

  std::map<std::string, TerminalIdentity> store_;
  std::map<std::string, bool> settings_;
  std::vector<std::string> settings_read_;
  RouteServices services_;
  mewlark::testing::TempDir scratch_{"mk-focus"};
  FakeUiAutomation uia_;
  // Declared after uia_ because members are destroyed in reverse order: the scope ends while the
  // fake it refers to still exists. The same holds for children_ and scoped_children_ below.
  platform::ScopedUiAutomation scoped_uia_{uia_};
  platform::FakeChildProcess children_;
  platform::ScopedChildProcess scoped_children_{children_};
};

TEST_F(FocusDispatch, UnknownOrEmptySessionsAreRefused) {
  LogCapture logs;
  store_["a"] = {};
  // A console title alone does not make a session reachable: with neither a pid chain nor a host
  // pid it is refused with the same message as an id that is not stored.
  store_["b"] = {.console_title = "x"};
  for (const char* id : {"missing", "b"}) {
    auto result = focus_terminal(id, services_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "session " + std::string(id) + " has no recorded pid chain — older payload before Sprint 3.5?");
  }
  EXPECT_EQ(logs.count("focus_terminal command received"), 2u);
  EXPECT_EQ(logs.count("sessions_in_store=[\"a\", \"b\"]"), 2u);
  // Both requests were logged as received, yet no dispatch was logged: the refusal comes before a
  // route is chosen.
  EXPECT_EQ(logs.count("focus_terminal dispatch"), 0u);
}

TEST_F(FocusDispatch, ConsoleHostWithOnlyAHostPidFocusesTheHostWindow) {
  LogCapture logs;
  // The pid chain is empty here, but the host pid is enough to go on. The result is the pid that
  // owns the window (40), not the window's handle (4).
  store_["s"] = {.host_kind = TerminalHostKind::Console, .host_pid = 40};
  process(40, 1, "xterm");
  window(4, 40, "xterm");
  EXPECT_EQ(focus_terminal("s", services_), 40u);
  EXPECT_EQ(windows_.foreground_window(), 4);
  EXPECT_EQ(logs.count("focus_terminal dispatch"), 1u);
}

TEST_F(FocusDispatch, OneOfSeveralWindowsOfATerminalIsTakenOnlyOnEvidence) {
  // A terminal server (40) with two windows; a stranger (77) shows the session's stamp too.
  LogCapture logs;
  process(40, 1, "gnome-terminal-server");
  process(5, 40, "bash");
  // The stamp carries the first eight characters of the session id, 0123456789abc giving 01234567.
  // Pid 77 is not in the chain {5, 40}, so its window must not win although its title matches.
  window(3, 77, "notes [TN-01234567]");
  window(4, 40, "Terminal");
  window(6, 40, "Terminal");
  store_["0123456789abc"] = {.pid_chain = {5, 40}, .host_kind = TerminalHostKind::Console, .host_pid = 40};
  EXPECT_EQ(focus_terminal("0123456789abc", services_).error(),
            "cannot tell which of the 2 windows of GNOME Terminal shows this session (neither its title nor its "
            "terminal shows the session's mark); nothing was done");
  EXPECT_TRUE(windows_.calls.empty()) << "never the first window of the process";

  // The session's stamp in the title of one of them (the legacy form counts too).
  windows_.window(6)->title = "agent [TN-01234567] legacy";
  // Resolves the place afresh at each use, so that the console_hwnd stored further down is taken
  // into account.
  const auto place = [&] { return resolve_session_place("0123456789abc", store_["0123456789abc"]); };
  auto focused = focus_session_window(place(), services_.timings);
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->window, 6);
  EXPECT_EQ(windows_.foreground_window(), 6);
  // Two searches have run by now, and the stranger's window 3 carried the stamp during both.
  EXPECT_EQ(logs.count("stamped window not owned by the session's processes; passed over"), 2u);

  // The window its relay recorded (WINDOWID), whatever the titles say.
  windows_.calls.clear();
  store_["0123456789abc"].console_hwnd = 4;
  EXPECT_EQ(focus_session_window(place(), services_.timings)->window, 4);
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 4"});
}

TEST_F(FocusDispatch, AStaleOrStrangersConsoleWindowIsNotTheSessions) {
  window(8, 88, "someone else's xterm");
  // Handle 99 names no window at all, and handle 8 belongs to pid 88, which is neither in the
  // chain nor the host pid. Both fall through to the search by ancestors, which finds nothing
  // because no window belongs to pid 5 or 40.
  for (std::optional<int64_t> console : {std::optional<int64_t>(99), std::optional<int64_t>(8)}) {
    store_["s"] = {.pid_chain = {5}, .console_hwnd = console, .host_kind = TerminalHostKind::JetBrains, .host_pid = 40};
    EXPECT_EQ(focus_terminal("s", services_).error(), "no visible window found for any ancestor of pid 5");
  }
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(FocusDispatch, AFocusTheWindowManagerRefusedIsAFailure) {
  store_["s"] = {.pid_chain = {5, 40}, .host_kind = TerminalHostKind::Console, .host_pid = 40};
  process(40, 1, "xterm");
  process(5, 40, "bash");
  window(4, 40, "xterm");
  // The window is found as usual; only its activation fails, and that must surface as an error
  // rather than as pid 40.
  windows_.refuse_foreground(true);
  EXPECT_EQ(focus_terminal("s", services_).error(), kNotActivated);
}

TEST_F(FocusDispatch, ATmuxPaneIsFocusedThroughTmuxOnlyWhenTmuxIsTheNearestHost) {
  // Replaces the fixture's responder. The tmux subcommand is the third argument. The reply names
  // pid 5 and pid 6, matching the agent and the server set up below, while list-clients gets empty
  // output, meaning that no client is attached.
  children_.respond = [](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(2) == "display-message") return platform::ChildResult{0, "%2 5 $0 @1 6\n", ""};
    return platform::ChildResult{};
  };
  // The agent (5) in a pane of the tmux server 6, which runs inside nothing.
  process(6, 1, "tmux");
  process(5, 6, "claude");
  store_["s"] = {.pid_chain = {4, 5, 6, 1}, .host_kind = TerminalHostKind::Unknown, .tmux_pane = "%2",
                 .tmux_socket = "/tmp/tmux-0/default"};
  // This window belongs to the tmux server, which is in the pid chain, so a plain search by
  // ancestors would find it. The empty windows_.calls below shows that it was not used.
  window(4, 6, "xterm");
  EXPECT_EQ(focus_terminal("s", services_).error(),
            "the tmux pane was selected, but its tmux session is not shown in any terminal (no client is attached)");
  // An ASSERT, since the next line indexes into the list. The pane is already selected when the
  // missing client turns the request into a failure.
  ASSERT_EQ(children_.calls.size(), 4u);
  EXPECT_EQ(children_.calls[2].args.at(2), "select-pane");
  EXPECT_TRUE(windows_.calls.empty());

  // The same handles inherited by an xterm started from that pane: the xterm is the session's.
  children_.calls.clear();
  process(7, 5, "xterm");
  process(8, 7, "claude");
  window(9, 7, "xterm");
  // The chain runs from the innermost process outwards, so the xterm (7) comes before the tmux
  // server (6) and is the nearer host. The stored tmux pane and socket are unchanged, yet no tmux
  // command is run.
  store_["s"].pid_chain = {10, 8, 7, 5, 6, 1};
  EXPECT_EQ(focus_terminal("s", services_), 7u);
  EXPECT_TRUE(children_.calls.empty());
  EXPECT_EQ(windows_.foreground_window(), 9);
}

// Of the terminals showing the pane's tmux session, the most recently active one comes forward;
// of equally recent ones, the one tmux lists first.
TEST_F(FocusDispatch, TheTerminalOfTheMostRecentlyActiveTmuxClientComesForward) {
  children_.respond = [](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, ChildError> {
    if (spec.args.at(2) == "display-message") return platform::ChildResult{0, "%2 5 $0 @1 6\n", ""};
    // Each line is a client's pid and its last activity. Clients 32 and 33 tie at 300, and 32 is
    // listed first.
    if (spec.args.at(2) == "list-clients") return platform::ChildResult{0, "31 100\n32 300\n33 300\n34 200\n", ""};
    return platform::ChildResult{};
  };
  process(6, 1, "tmux");
  process(5, 6, "claude");
  store_["s"] = {.pid_chain = {4, 5, 6, 1}, .host_kind = TerminalHostKind::Unknown, .tmux_pane = "%2",
                 .tmux_socket = "/tmp/tmux-0/default"};
  // Each client (31..34) runs in an xterm of its own (41..44) whose window is 131..134.
  for (Pid client = 31; client <= 34; ++client) {
    process(client + 10, 1, "xterm");
    process(client, client + 10, "tmux");
    window(client + 100, client + 10, "xterm");
  }
  // Client 32 runs under xterm 42, which owns window 132. The session's own chain contains no
  // xterm, so this one can be reached only through the client.
  EXPECT_EQ(focus_terminal("s", services_), 42u);
  EXPECT_EQ(windows_.foreground_window(), 132);
}

// VS Code (pid 60) with one window, whose terminal tab "zsh" the tab elements show.
TEST_F(FocusDispatch, IdeWithEmptyChainSkipsTheBridgeAndItsSetting) {
  LogCapture logs;
  window(6, 60, "project - Visual Studio Code");
  auto tab = FakeUiAutomation::tab("zsh");
  tab.class_name = "tab terminal-tab";
  uia_.set_tree(6, {tab});
  auto extension = bridge(TerminalHostKind::VsCode, "focused");
  store_["s"] = {.tab_name = "zsh", .host_kind = TerminalHostKind::VsCode, .host_pid = 60};
  EXPECT_EQ(focus_terminal("s", services_), 60u);
  EXPECT_TRUE(settings_read_.empty());
  EXPECT_EQ(extension->answered, 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"zsh"}));
  EXPECT_EQ(logs.count("bridge disabled by setting"), 0u);
}

TEST_F(FocusDispatch, IdeBridgeDefaultsOnAndFallsBackToTheWindowChain) {
  LogCapture logs;
  window(6, 60, "Cursor");
  store_["s"] = {.pid_chain = {5, 6, 60}, .host_kind = TerminalHostKind::Cursor, .host_pid = 60};
  auto extension = bridge(TerminalHostKind::Cursor, "focused");
  EXPECT_EQ(focus_terminal("s", services_), 60u);
  // settings_ is empty at this point, so the bridge ran on the fallback value handed in by the
  // code under test.
  EXPECT_EQ(settings_read_, (std::vector<std::string>{"integrations.cursor_bridge_enabled"}));
  EXPECT_EQ(extension->answered, 1);
  EXPECT_EQ(extension->seen_chain, "[5,6,60]");

  // Bridge off, no tab facts: no tab switch; the IDE's window is focused.
  settings_["integrations.cursor_bridge_enabled"] = false;
  // These rows link 5 to 6 to 60, giving the window search a real ancestry to follow once the
  // bridge is off.
  process(60, 1, "cursor");
  process(6, 60, "bash");
  process(5, 6, "claude");
  EXPECT_EQ(focus_terminal("s", services_), 60u);
  // Still one, from the first call: the disabled bridge received no second request.
  EXPECT_EQ(extension->answered, 1);
  EXPECT_TRUE(selected().empty());
  EXPECT_EQ(logs.count("VS Code/Cursor bridge disabled by setting; falling back to UIA/window focus"), 1u);
}

TEST_F(FocusDispatch, JetBrainsWithoutHostPidOrConsoleTakesTheDefaultRoute) {
  window(90, 900, "Windows Terminal");
  uia_.set_tree(90, {FakeUiAutomation::tab("pwsh")});
  // The stored tab name has spaces around it and still matches the tab "pwsh". Pid 900 is known
  // only from wt_pid, as the chain does not contain it.
  store_["wt"] = {.pid_chain = {5}, .wt_pid = 900, .tab_name = "  pwsh  ", .host_kind = TerminalHostKind::JetBrains};
  EXPECT_EQ(focus_terminal("wt", services_), 900u);
  EXPECT_EQ(selected(), (std::vector<std::string>{"pwsh"}));

  // Without a wt_pid the default route goes by the chain: pid 5 has no window, and its parent 6
  // owns window 3.
  store_["chain"] = {.pid_chain = {5, 6}, .host_kind = TerminalHostKind::JetBrains};
  process(6, 1, "idea");
  process(5, 6, "bash");
  window(3, 6, "terminal");
  EXPECT_EQ(focus_terminal("chain", services_), 6u);
  EXPECT_EQ(windows_.foreground_window(), 3);
}

TEST_F(FocusDispatch, UnknownHostTakesTheDefaultRouteWithTheStampAsNeedle) {
  window(90, 900, "Windows Terminal");
  uia_.set_tree(90, {FakeUiAutomation::tab("bash"), FakeUiAutomation::tab("claude [mk-abcdef12]")});
  // No tab name is stored, so the stamp has to pick the tab: the part before the colon is dropped
  // and eight characters are kept, codex:abcdef123456 giving abcdef12. The result is the wt_pid
  // 900, not the host pid 60.
  store_["codex:abcdef123456"] = {.pid_chain = {5}, .wt_pid = 900, .host_kind = TerminalHostKind::Unknown, .host_pid = 60};
  EXPECT_EQ(focus_terminal("codex:abcdef123456", services_), 900u);
  EXPECT_EQ(selected(), (std::vector<std::string>{"claude [mk-abcdef12]"}));

  // WezTerm is switched off (no switches handed in).
  store_["w"] = {.pid_chain = {5}, .host_kind = TerminalHostKind::WezTerm, .host_pid = 61, .wezterm_pane = "3"};
  EXPECT_EQ(focus_terminal("w", services_).error(), "WezTerm support is disabled");
}

}  // namespace
}  // namespace mewlark::terminal
