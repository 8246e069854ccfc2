// The dismiss command over a scripted platform: what of the session's own is ended, what is
// refused, and when the card goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixtures.h"
#include "mewlark/platform/child_process_fake.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/terminal/dismiss.h"
#include "route_timings.h"
#include "routes/windows_terminal.h"

namespace mewlark::terminal {
namespace {

class DismissTest : public testing::FakePlatform {
 protected:
  std::optional<StoredSession> stored_;
  std::vector<StoredSession> others_;  // the store's other sessions
  std::set<std::string> dismissed_;
  bool removed_ = false;
  int emits_ = 0;
  WezTermSwitches wezterm_;  // the application's WezTerm switches
  RouteServices services_;
  DismissServices dismiss_{[this](std::string_view id) { dismissed_.insert(std::string(id)); },
                           [this](std::string_view id) { dismissed_.erase(std::string(id)); },
                           [this](std::string_view) { removed_ = true; }, [this] { ++emits_; }};

  void SetUp() override {
    services_.sessions = [this] {
      std::vector<StoredSession> sessions = others_;
      if (stored_) sessions.insert(sessions.begin(), *stored_);
      return sessions;
    };
    services_.wezterm = [this] { return wezterm_; };
    services_.timings.windows_terminal_close_settle_ms = 0;
    services_.timings.tab_end = mewlark::testing::kQuickTabEnd;
    windows_.close_destroys = true;
  }
  StoredSession session(TerminalIdentity identity) {
    return StoredSession{"abcdef123456", "claude", std::move(identity), 100};
  }
  std::expected<void, std::string> dismiss(std::string_view id) { return dismiss_session(id, services_, dismiss_); }
  // claude (410) in bash (420), the tab the terminal 400 started: the chain a relay reports.
  TerminalIdentity in_terminal(std::string host_name) {
    process(400, 1, std::move(host_name));
    tab_leader(420, 400, "bash", 410);
    process(410, 420, "claude").groups = platform::ProcessGroups{410, 410};
    TerminalIdentity id;
    id.host_kind = TerminalHostKind::Console;
    id.host_pid = 400;
    id.pid_chain = {409, 410, 420, 400};  // the relay (409) has exited
    return id;
  }
};

TEST_F(DismissTest, UnknownSessionChangesNothing) {
  EXPECT_EQ(dismiss("nope").error(), "session nope not found");
  EXPECT_TRUE(dismissed_.empty());
  EXPECT_EQ(emits_, 0);
}

TEST_F(DismissTest, CloseRuleRefusals) {
  // The agent (410) runs under a stand-in for the service manager (405), in no terminal: the
  // editor or WezTerm its session recorded refuses, and nothing is closed or signalled.
  process(1, 0, "systemd");
  process(405, 1, "systemd");
  process(410, 405, "claude");
  const std::vector<Pid> chain = {409, 410, 405, 1};
  struct Case {
    TerminalIdentity identity;
    std::string error;
  };
  TerminalIdentity cursor;
  cursor.pid_chain = chain;
  cursor.host_kind = TerminalHostKind::Cursor;
  cursor.console_hwnd = 5;
  TerminalIdentity jetbrains;
  jetbrains.pid_chain = chain;
  jetbrains.host_kind = TerminalHostKind::JetBrains;
  TerminalIdentity wezterm;
  wezterm.pid_chain = chain;
  wezterm.host_kind = TerminalHostKind::WezTerm;
  wezterm.wezterm_pane = "3";
  const Case cases[] = {
      {cursor, "cursor is an embedded/multi-workspace host; refusing to close the whole app window"},
      {jetbrains, "jetbrains is an embedded/multi-workspace host; refusing to close the whole app window"},
      {wezterm, "WezTerm support is disabled; skipping close"},
  };
  window(5, 500, "Cursor");
  for (const auto& c : cases) {
    stored_ = session(c.identity);
    EXPECT_EQ(dismiss(stored_->id).error(), c.error);
  }
  wezterm_ = {true, true};
  wezterm.wezterm_pane.reset();
  stored_ = session(wezterm);
  EXPECT_EQ(dismiss(stored_->id).error(), "wezterm session has no captured pane id; refusing to close whole window");
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_FALSE(removed_);
}

TEST_F(DismissTest, TheSessionsOwnTabIsHungUpAndNoWindowIsClosed) {
  // Whatever the terminal: one xterm window, or a terminal server with two windows and three tabs
  // (the session's window carries its stamp): only the session's tab is ended.
  struct Case {
    const char* host;
    std::vector<std::pair<platform::WindowHandle, const char*>> windows;
    std::vector<Pid> other_tabs;
  };
  const Case cases[] = {
      {"xterm", {{4, "bash [mk-abcdef12]"}}, {}},
      {"gnome-terminal-server", {{4, "Terminal"}, {5, "[mk-abcdef12] claude"}}, {430, 440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (platform::WindowHandle w : {4, 5}) windows_.destroy(w);
    for (Pid pid : {400, 410, 420, 430, 440}) table_.remove(pid);
    signals_.calls.clear();
    windows_.calls.clear();
    removed_ = false;
    signals_end_processes();
    stored_ = session(in_terminal(c.host));
    for (Pid tab : c.other_tabs) tab_leader(tab, 400, "bash", tab);
    for (auto [handle, title] : c.windows) window(handle, 400, title);
    ASSERT_TRUE(dismiss(stored_->id).has_value());
    EXPECT_EQ(signals_.calls, (std::vector<std::string>{"hup group 420", "hup group 410"}));
    EXPECT_TRUE(windows_.calls.empty());
    EXPECT_TRUE(removed_);
    for (Pid tab : c.other_tabs) EXPECT_TRUE(table_.entry(tab)) << tab;
  }
}

TEST_F(DismissTest, ATabThatDoesNotEndIsAskedToTerminateThenTheCardStays) {
  testing::LogCapture logs;
  stored_ = session(in_terminal("xfce4-terminal"));
  const auto refused = dismiss(stored_->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the session's processes in Xfce Terminal did not end");
  EXPECT_EQ(signals_.calls,
            (std::vector<std::string>{"hup group 420", "hup group 410", "term group 420", "term group 410"}));
  EXPECT_FALSE(removed_);
  EXPECT_EQ(emits_, 0);
  EXPECT_TRUE(dismissed_.empty()) << "the card stays and its events count again";
  EXPECT_EQ(logs.count("session terminal close failed; card kept"), 1u);
}

TEST_F(DismissTest, AnAgentOutsideAnyTerminalIsEndedAloneAndNothingAboveItIsSignalled) {
  // A stand-in for `systemd --user` (405, a child of pid 1) started the agent, directly or through
  // a shell: no terminal, no multiplexer. Only the agent itself is asked to end.
  struct Case {
    const char* name;
    std::vector<Pid> chain;
  };
  const Case cases[] = {
      {"agent under the service manager", {409, 410, 405, 1}},
      {"agent in a shell under the service manager", {409, 410, 420, 405, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Pid pid : {1, 405, 410, 420}) table_.remove(pid);
    signals_.calls.clear();
    removed_ = false;
    process(1, 0, "systemd");
    process(405, 1, "systemd").groups = platform::ProcessGroups{405, std::nullopt};
    const Pid agent_parent = c.chain.size() == 5 ? 420 : 405;
    if (agent_parent == 420) process(420, 405, "bash").groups = platform::ProcessGroups{405, std::nullopt};
    process(410, agent_parent, "claude").groups = platform::ProcessGroups{405, std::nullopt};
    window(7, 405, "a window of the service manager's");
    signals_end_processes();
    TerminalIdentity id;
    id.pid_chain = c.chain;
    id.host_kind = TerminalHostKind::Console;
    id.host_pid = c.chain.size() == 5 ? 420 : std::optional<Pid>();
    stored_ = session(id);
    ASSERT_TRUE(dismiss(stored_->id).has_value());
    EXPECT_EQ(signals_.calls, std::vector<std::string>{"term 410"});
    EXPECT_TRUE(table_.entry(405)) << "the service manager was signalled";
    EXPECT_TRUE(windows_.calls.empty());
    EXPECT_TRUE(removed_);
  }
  // Once the agent is gone, what is left (a shell the user got back) is not ended.
  signals_.calls.clear();
  table_.remove(410);
  process(420, 405, "bash");
  TerminalIdentity id;
  id.pid_chain = {409, 410, 420, 405, 1};
  stored_ = session(id);
  EXPECT_TRUE(dismiss(stored_->id).has_value());
  EXPECT_TRUE(signals_.calls.empty());
}

TEST_F(DismissTest, AnEndedOrSupersededSessionLosesItsCardAndItsTerminalStays) {
  testing::LogCapture logs;
  TerminalIdentity id = in_terminal("xterm");
  window(4, 400, "bash");
  // The agent has exited: the shell of the terminal is the user's again.
  table_.remove(410);
  stored_ = session(id);
  ASSERT_TRUE(dismiss(stored_->id).has_value());
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_EQ(logs.count("session has already ended; card removed, its terminal left open"), 1u);

  // The same agent process went on with a newer session (/clear, /new): ending it would end that one.
  removed_ = false;
  process(410, 420, "claude");
  others_ = {StoredSession{"newer", "claude", id, 200}};
  ASSERT_TRUE(dismiss(stored_->id).has_value());
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_EQ(logs.count("session no longer runs in its terminal; card removed, its terminal left open"), 1u);

  // The newest session of the process is the one that runs: dismissing it ends its tab.
  removed_ = false;
  others_ = {StoredSession{"older", "claude", id, 50}};
  signals_end_processes();
  ASSERT_TRUE(dismiss(stored_->id).has_value());
  EXPECT_FALSE(signals_.calls.empty());
}

// A session whose agent was never known, while the chain it was recorded in still runs: End has
// no agent to end, says so and keeps the card, and nothing is signalled. The agent may be a shell
// script that an older relay passed over, or the relay may have named the terminal itself, or a
// line the tab's own shell (which never is an agent).
TEST_F(DismissTest, ASessionWhoseAgentWasNeverKnownKeepsItsCardAndSaysSo) {
  struct Case {
    const char* name;
    bool terminal_recorded_as_agent;
    bool shell_recorded_as_agent = false;
  };
  for (const Case c : {Case{"a shell script agent, none recorded", false}, Case{"the terminal recorded as agent", true},
                       Case{"the tab's shell, leading its terminal's session, recorded as agent", false, true}}) {
    SCOPED_TRACE(c.name);
    removed_ = false;
    signals_.calls.clear();
    TerminalIdentity id = in_terminal("xterm");
    table_.row(410)->name = "sh";  // `#!/bin/sh` my-agent
    if (c.terminal_recorded_as_agent) id.agent = platform::process_identity(table_, 400);
    if (c.shell_recorded_as_agent) {
      table_.row(420)->groups->session = 420;
      table_.row(420)->groups->terminal_number = 7;
      id.agent = platform::process_identity(table_, 420);
    }
    stored_ = session(id);
    const auto refused = dismiss(stored_->id);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("the session's agent is not known"), std::string::npos) << refused.error();
    EXPECT_FALSE(removed_);
    EXPECT_TRUE(signals_.calls.empty());
  }
}

TEST_F(DismissTest, ATmuxPaneIsKilledAndOnlyWhenItIsTheSessions) {
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  bool pane_alive = true;
  std::string pane_pid = "420";
  children.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(2) == "kill-pane") pane_alive = false;
    if (spec.args.at(2) == "display-message") {
      if (!pane_alive) return platform::ChildResult{1, "", "can't find pane: %3\n"};
      return platform::ChildResult{0, "%3 " + pane_pid + " $0 @1 400\n", ""};
    }
    return platform::ChildResult{};
  };
  TerminalIdentity id = in_terminal("tmux");
  id.tmux_pane = "%3";
  id.tmux_socket = "/tmp/tmux-0/default";
  stored_ = session(id);
  ASSERT_TRUE(dismiss(stored_->id).has_value());
  ASSERT_EQ(children.calls.size(), 3u);
  EXPECT_EQ(children.calls[1].args, (std::vector<std::string>{"-S", "/tmp/tmux-0/default", "kill-pane", "-t", "%3"}));
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());

  // A pane that runs another program than the session's tab is not killed, and the card stays.
  children.calls.clear();
  removed_ = false;
  pane_alive = true;
  pane_pid = "999";
  const auto refused = dismiss(stored_->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tmux pane %3 runs something else now; nothing was done");
  EXPECT_EQ(children.calls.size(), 1u);
  EXPECT_FALSE(removed_);
}

TEST_F(DismissTest, AWezTermPaneIsKilledOnlyWhileItDrivesTheSessionsTerminal) {
  wezterm_ = {true, true};
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  std::string listed;  // what `wezterm cli list --format json` prints
  children.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(1) == "list") return platform::ChildResult{0, listed, ""};
    return platform::ChildResult{};
  };
  struct Case {
    const char* name;
    std::string listed;
    const char* error;  // nullptr: dismissed
    bool killed;        // `cli kill-pane --pane-id 3` ran
  };
  const Case cases[] = {
      {"the pane drives the session's terminal",
       R"([{"pane_id":4,"tty_name":"/dev/pts/7x"},{"pane_id":3,"tab_id":1,"tty_name":"/dev/pts/7"}])", nullptr, true},
      {"the pane drives another terminal now", R"([{"pane_id":3,"tty_name":"/dev/pts/9"}])",
       "WezTerm pane 3 runs something else now; nothing was closed", false},
      // Where WezTerm cannot tell, the session's own tab is ended instead.
      {"WezTerm names no terminal for the pane", R"([{"pane_id":3}])", nullptr, false},
      {"WezTerm lists no such pane", R"([{"pane_id":4,"tty_name":"/dev/pts/7"}])", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Pid pid : {400, 410, 420}) table_.remove(pid);
    children.calls.clear();
    signals_.calls.clear();
    removed_ = false;
    signals_end_processes();
    TerminalIdentity id = in_terminal("wezterm-gui");
    id.host_kind = TerminalHostKind::WezTerm;
    id.wezterm_pane = "3";
    for (Pid pid : {410, 420}) table_.row(pid)->groups->terminal_device = "/dev/pts/7";
    stored_ = session(id);
    listed = c.listed;
    const auto dismissed = dismiss(stored_->id);
    const bool killed = std::ranges::any_of(children.calls, [](const platform::ChildSpec& spec) {
      return spec.args == std::vector<std::string>{"cli", "kill-pane", "--pane-id", "3"};
    });
    EXPECT_EQ(killed, c.killed);
    if (c.error) {
      ASSERT_FALSE(dismissed);
      EXPECT_EQ(dismissed.error(), c.error);
      EXPECT_FALSE(removed_);
      EXPECT_TRUE(signals_.calls.empty());
    } else {
      ASSERT_TRUE(dismissed) << dismissed.error();
      EXPECT_TRUE(removed_);
      EXPECT_EQ(signals_.calls.empty(), c.killed);
    }
  }
}

// A pane of a WezTerm mux server (a daemon, no terminal among the session's processes) is killed
// only while the agent is alone in front of it: an agent in the background of the pane's shell is
// ended alone, and the pane and its shell stay.
TEST_F(DismissTest, AWezTermMuxPaneIsNotKilledUnderAnAgentInItsBackground) {
  wezterm_ = {true, true};
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  children.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(1) == "list") return platform::ChildResult{0, R"([{"pane_id":3,"tty_name":"/dev/pts/7"}])", ""};
    return platform::ChildResult{};
  };
  process(1, 0, "systemd");
  process(400, 1, "wezterm-mux-server");
  const auto on_pts7 = [](Pid group, Pid foreground) {
    return platform::ProcessGroups{.process_group = group, .terminal_foreground_group = foreground,
                                   .terminal_device = "/dev/pts/7", .terminal_number = 7, .session = 420};
  };
  process(420, 400, "bash").groups = on_pts7(420, 420);
  process(410, 420, "claude").groups = on_pts7(410, 420);  // `claude &`: the shell is in front
  signals_end_processes();
  TerminalIdentity id;
  id.pid_chain = {409, 410, 420, 400, 1};
  id.host_kind = TerminalHostKind::WezTerm;
  id.wezterm_pane = "3";
  id.agent = platform::process_identity(table_, 410);
  stored_ = session(id);
  ASSERT_TRUE(dismiss(stored_->id).has_value());
  for (const auto& spec : children.calls) EXPECT_NE(spec.args.at(1), "kill-pane");
  EXPECT_EQ(signals_.calls, (std::vector<std::string>{"term tree 410", "cont tree 410"}));
  EXPECT_TRUE(table_.entry(420)) << "the pane's shell was ended";
  EXPECT_TRUE(removed_);
}

TEST_F(DismissTest, WindowsTerminalWithoutAConfidentTabSendsNoKeyAndKeepsTheCard) {
  testing::LogCapture logs;
  window(5, 500, "Windows Terminal");
  TerminalIdentity wt;
  wt.wt_pid = 500;
  wt.host_kind = TerminalHostKind::VsCode;  // a wt pid always takes the tab rule
  stored_ = session(wt);
  EXPECT_EQ(dismiss(stored_->id).error(), "Win32 error: WT tab close refused: no confident tab match");
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key")) << call;
  EXPECT_EQ(logs.count("WT tab close refused: no confident tab match"), 2u);  // refusal and close failure
  EXPECT_TRUE(dismissed_.empty());
  EXPECT_FALSE(removed_);
  EXPECT_EQ(emits_, 0);
}

TEST_F(DismissTest, WindowsTerminalTabIsSelectedThenClosedOnlyWhileActive) {
  platform::FakeUiAutomation uia;
  platform::ScopedUiAutomation scoped_uia(uia);
  window(5, 500, "Windows Terminal");
  auto agent_tab = platform::FakeUiAutomation::tab("agent");
  agent_tab.native_hwnd = 77;
  uia.set_tree(5, {platform::FakeUiAutomation::tab("shell", std::nullopt, true), agent_tab});
  TerminalIdentity wt;
  wt.wt_pid = 500;
  wt.console_hwnd = 77;
  const auto close = [&] { return choose_route(resolve_session_place("abcdef123456", wt), services_)->close(); };
  ASSERT_TRUE(close().has_value());
  EXPECT_EQ(uia.calls.back(), "select agent");
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"activate 5", "activate 5", "key ctrl+shift+w"}));

  // A window that does not become active gets no key.
  windows_.calls.clear();
  windows_.refuse_foreground(true);
  windows_.set_foreground(std::nullopt);
  EXPECT_FALSE(close().has_value());
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key")) << call;
}

}  // namespace
}  // namespace mewlark::terminal
