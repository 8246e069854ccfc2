#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>

#include "fixtures.h"
#include "simulated_panes.h"
#include "mewlark/platform/child_process_fake.h"
#include "mewlark/platform/console_input_fake.h"
#include "mewlark/platform/kitty_remote_fake.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "window/evidence.h"

namespace mewlark::terminal {
namespace {

using platform::ConsoleInputAttempt;
using Outcome = ConsoleInputAttempt::Outcome;

TEST(AnswerShapesTest, ConsoleRecords) {
  const std::vector<platform::ConsoleKeyRecord> records = {
      {0x11, true, 8}, {0x33, true, 8}, {0x33, false, 8}, {0x11, false, 0}};
  EXPECT_EQ(question_shortcut_records(2), records);
}

class AnswerTest : public testing::FakePlatform {
 protected:
  platform::FakeConsoleInput consoles_;
  platform::ScopedConsoleInput scoped_consoles_{consoles_};
  AnswerTimings saved_ = answer_timings();
  // The agent (510) in a shell (501) in an xterm (500) whose window is 5.
  std::vector<Pid> chain_ = {509, 510, 501, 500};
  std::optional<std::string> tmux_pane_;
  std::vector<int64_t> waits_;
  // Resumes at once unless a test holds the settle wait back.
  bool hold_waits_ = false;
  std::function<void()> held_;
  AnswerServices services_;

  void SetUp() override {
    answer_timings() = AnswerTimings{520};
    process(500, 1, "xterm");
    process(501, 500, "bash");
    process(510, 501, "claude");
    windows_.add({.handle = 5, .pid = 500, .title = "xterm", .rect = {100, 200, 150, 300}});
    windows_.set_foreground(5);
    services_.routes.lookup = [this](std::string_view) {
      TerminalIdentity id;
      id.pid_chain = chain_;
      id.tmux_pane = tmux_pane_;
      if (tmux_pane_) id.tmux_socket = "/tmp/tmux-0/default";
      return StoreCopy{{"s1"}, id};
    };
    services_.wait = [this](int64_t ms, std::function<void()> resume) {
      waits_.push_back(ms);
      if (hold_waits_)
        held_ = std::move(resume);
      else
        resume();
    };
  }
  void TearDown() override { answer_timings() = saved_; }
  size_t activations() const {
    return static_cast<size_t>(std::ranges::count_if(windows_.calls, [](const std::string& c) { return c.starts_with("activate"); }));
  }
  // The outcome when the answer has finished; "still waiting" while its settle wait is held.
  std::expected<void, std::string> answer(std::optional<int32_t> index, std::optional<std::string> freeform = {}) {
    std::optional<AnswerOutcome> outcome;
    answer_question_in_terminal({"s1", index, 3, std::move(freeform)}, services_,
                                [&outcome](AnswerOutcome done) {
                                  EXPECT_FALSE(outcome) << "answered twice";
                                  outcome = std::move(done);
                                });
    return outcome.value_or(std::unexpected(std::string("still waiting")));
  }
  // Answers option 2: the key goes (`refusal` null), or the answer is refused with a text holding
  // `refusal` and no key goes. Nothing is clicked either way.
  void answer_option_2(const char* refusal) {
    windows_.calls.clear();
    const auto answered = answer(1);
    const bool key_sent = std::ranges::any_of(windows_.calls, [](const std::string& call) { return call.starts_with("key"); });
    if (refusal) {
      ASSERT_FALSE(answered);
      EXPECT_NE(answered.error().find(refusal), std::string::npos) << answered.error();
      EXPECT_FALSE(key_sent);
    } else {
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(windows_.calls.back(), "key ctrl+2");
    }
    for (const auto& call : windows_.calls) EXPECT_FALSE(call == "click" || call.starts_with("move")) << call;
  }
};

TEST_F(AnswerTest, ValidationTouchesNoTerminal) {
  EXPECT_EQ(answer(std::nullopt).error(), "empty question answer");
  EXPECT_EQ(answer(1, std::string(" \t ")).error(), "empty freeform question answer");
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(AnswerTest, FreeTextFocusesThenRefers) {
  EXPECT_EQ(answer(0, std::string("  yes  ")).error(),
            "freeform answers require the AskUserQuestion PermissionRequest hook transport");
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 5"});
  EXPECT_EQ(waits_, std::vector<int64_t>{520});
}

TEST_F(AnswerTest, ConsoleInputGoesToTheFirstProcessOfTheSessionThatTakesAllFour) {
  consoles_.outcomes[510] = {Outcome::Written, "The pipe is being closed. (os error 232)", 3};
  consoles_.outcomes[501] = {Outcome::Written, "", 4};
  consoles_.outcomes[500] = {Outcome::Written, "", 4};
  ASSERT_TRUE(answer(2).has_value());
  ASSERT_EQ(consoles_.writes.size(), 2u);
  EXPECT_EQ(consoles_.writes[1].first, 501u);
  EXPECT_EQ(consoles_.writes[1].second, question_shortcut_records(2));
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key") || call == "click") << call;
}

TEST_F(AnswerTest, ConsoleFailureTexts) {
  const Pid zeros[] = {0, 0};
  EXPECT_EQ(write_choice_to_console(zeros, 0).error(), "console input injection failed for pid chain: ");
  consoles_.outcomes[2] = {Outcome::OpenFailed, "Access is denied. (os error 5)", 0};
  consoles_.outcomes[3] = {Outcome::Written, "x (os error 1)", 1};
  const Pid chain[] = {1, 2, 3};
  EXPECT_EQ(write_choice_to_console(chain, 0).error(),
            "console input injection failed for pid chain: AttachConsole(1): The handle is invalid. (os error 6); "
            "CreateFileW(CONIN$) after AttachConsole(2): Access is denied. (os error 5); GetStdHandle(STD_INPUT_HANDLE) "
            "returned invalid; WriteConsoleInputW(3) wrote 1/4: x (os error 1)");
  EXPECT_EQ(write_choice_to_console(chain, 9).error(), "native question shortcut index out of range: 9");
}

TEST_F(AnswerTest, ForegroundPathSendsTheDesktopsMenuChoiceKeyAndClicksNothing) {
  struct Case {
    bool ctrl_menu_choice;  // a console's Ctrl+digit, or a terminal emulator's bare digit
    const char* key;
    const char* shortcut;
  };
  for (const Case& c : {Case{true, "key ctrl+1", "shortcut=\"Ctrl+1\""}, Case{false, "key 1", "shortcut=\"1\""}}) {
    SCOPED_TRACE(c.key);
    testing::LogCapture logs;
    windows_.ctrl_menu_choice = c.ctrl_menu_choice;
    waits_.clear();
    windows_.move_pointer({1, 1});
    windows_.calls.clear();
    ASSERT_TRUE(answer(-1).has_value());  // the console refuses: foreground input follows
    EXPECT_EQ(windows_.calls, (std::vector<std::string>{"activate 5", c.key}));
    EXPECT_EQ(waits_, std::vector<int64_t>{520});
    EXPECT_EQ(logs.count(c.shortcut), 1u);
  }
}

TEST_F(AnswerTest, NothingIsSentToAWindowThatIsNotTheSessionsTerminal) {
  windows_.add({.handle = 6, .pid = 600, .title = "other"});
  const auto refused = [&](const char* reason) {
    windows_.calls.clear();
    const auto answered = answer(0);
    ASSERT_FALSE(answered);
    EXPECT_NE(answered.error().find(reason), std::string::npos) << answered.error();
    for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key") || call == "click") << call;
  };
  {
    SCOPED_TRACE("index out of range");
    windows_.calls.clear();
    EXPECT_EQ(answer(9).error(), "question choice input failed: native question shortcut index out of range: 9");
  }
  {
    SCOPED_TRACE("the window manager keeps another window active");
    windows_.refuse_foreground(true);
    windows_.set_foreground(6);
    refused("did not bring the session's window to the front");
    windows_.refuse_foreground(false);
  }
  {
    SCOPED_TRACE("another window became active while the answer settled");
    const auto settle = services_.wait;
    services_.wait = [this](int64_t, std::function<void()> resume) {
      windows_.set_foreground(6);
      resume();
    };
    refused("the session's window is not the active window");
    services_.wait = settle;
  }
  {
    SCOPED_TRACE("the session's terminal has no window");
    windows_.destroy(5);
    refused("no visible window");
  }
}

TEST_F(AnswerTest, APaneInsideTmuxGetsTheDigitFromTmuxWithoutAnyWindow) {
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  std::string pane_pid = "701";
  children.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(2) == "display-message")
      return platform::ChildResult{0, "%3 " + pane_pid + " $0 @1 700\n", ""};
    return platform::ChildResult{};
  };
  // The agent (702) in a shell (701) in a pane of the tmux server 700.
  process(700, 1, "tmux");
  process(701, 700, "bash");
  process(702, 701, "claude");
  chain_ = {703, 702, 701, 700, 1};
  tmux_pane_ = "%3";
  ASSERT_TRUE(answer(1).has_value());
  ASSERT_EQ(children.calls.size(), 2u);
  EXPECT_EQ(children.calls[1].args, (std::vector<std::string>{"-S", "/tmp/tmux-0/default", "send-keys", "-t", "%3", "-l", "2"}));
  EXPECT_TRUE(windows_.calls.empty());

  // The pane now runs something that is not the session's: nothing is typed, and no window either.
  children.calls.clear();
  pane_pid = "999";
  process(999, 1, "bash");
  const auto refused = answer(1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("tmux pane %3 runs something else now"), std::string::npos) << refused.error();
  EXPECT_EQ(children.calls.size(), 1u);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(AnswerTest, InheritedTmuxAndKittyHandlesNeverReachTheUsersOtherPane) {
  // An xterm started from a shell in tmux pane %0 of a kitty window: the agent runs in the xterm,
  // whose environment still names the pane and the kitty window it was started from.
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  platform::FakeKittyRemote kitty;
  platform::ScopedKittyRemote scoped_kitty(kitty);
  process(800, 1, "kitty");
  process(801, 800, "bash");
  process(802, 801, "tmux");  // a client; the server is elsewhere
  table_.remove(500);
  process(500, 801, "xterm");
  chain_ = {509, 510, 501, 500, 801, 800, 1};
  tmux_pane_ = "%0";
  services_.routes.lookup = [this](std::string_view) {
    TerminalIdentity id;
    id.pid_chain = chain_;
    id.tmux_pane = "%0";
    id.tmux_socket = "/tmp/tmux-0/default";
    id.kitty_listen_on = "unix:/tmp/kitty";
    id.kitty_window_id = "1";
    return StoreCopy{{"s1"}, id};
  };
  ASSERT_TRUE(answer(0).has_value());
  EXPECT_TRUE(children.calls.empty()) << "tmux was asked";
  EXPECT_TRUE(kitty.calls.empty()) << "kitty was asked";
  EXPECT_EQ(windows_.calls.front(), "activate 5") << "the xterm's own window takes the answer";
}

TEST_F(AnswerTest, TheSettleWaitHoldsNoThreadAndNothingIsSentBeforeItEnds) {
  hold_waits_ = true;
  std::optional<AnswerOutcome> outcome;
  answer_question_in_terminal({"s1", 1, 3, std::nullopt}, services_,
                              [&outcome](AnswerOutcome done) { outcome = std::move(done); });
  // The call came back while the wait runs: the terminal was brought forward, no key went out.
  EXPECT_FALSE(outcome);
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 5"});
  EXPECT_EQ(waits_, std::vector<int64_t>{520});
  ASSERT_TRUE(held_);
  held_();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  EXPECT_EQ(windows_.calls.back(), "key ctrl+2");
}

// A terminal window with two tabs or panes, each a real pseudo-terminal: the session's (its shell
// 601 and agent 602) and a bystander's (611). Nothing is clicked; the key goes only where the
// session's pane is proven to have the keyboard focus, just before the key.
TEST_F(AnswerTest, AKeyGoesOnlyWhereTheSessionsPaneIsProvenToHaveTheFocus) {
  using Title = testing::SimulatedPanes::WindowTitle;
  struct Case {
    const char* name;
    std::vector<std::string> host;  // the terminal's program and its arguments
    bool bystander = true;          // a second tab or pane beside the session's
    bool session_shown = true;      // the session's pane is the one the window shows
    Title title = Title::OfPaneShown;
    const char* bystander_title = "bash";
    const char* refusal = nullptr;  // nullptr: the key goes
    bool marks = true;              // the session's terminal gets the action's mark
  };
  const Case cases[] = {
      {"xterm: one terminal per window", {"xterm"}, false, true, Title::OfPaneShown, "bash", nullptr, false},
      {"kitty, the session's pane shown", {"kitty"}},
      {"kitty, the bystander's pane shown", {"kitty"}, true, false, Title::OfPaneShown, "bash", "shows another tab or pane"},
      {"kitty, the bystander's pane shown with the session's stamp from an earlier run", {"kitty"}, true, false,
       Title::OfPaneShown, "[mk-s1] claude", "shows another tab or pane"},
      {"WezTerm, the session's pane shown", {"wezterm-gui"}},
      {"WezTerm, the bystander's pane shown", {"wezterm-gui"}, true, false, Title::OfPaneShown, "bash",
       "shows another tab or pane"},
      {"GNOME Terminal, the session's tab shown", {"gnome-terminal-server"}},
      {"Tilix, the bystander's pane shown", {"tilix"}, true, false, Title::OfPaneShown, "bash", "shows another tab or pane"},
      {"Terminator titles its window after the pane retitled last", {"python3", "/usr/bin/terminator"}, true, true,
       Title::OfLastRetitled, "bash", "Terminator does not show which of its tabs or panes has the keyboard focus",
       false},
      {"Terminator with the session's pane alone", {"python3", "/usr/bin/terminator"}, false, true,
       Title::OfLastRetitled, "bash", nullptr, false},
      {"Konsole's window shows its own tab names", {"konsole"}, true, true, Title::OfPaneShown, "bash",
       "Konsole does not show which", false},
  };
  const auto saved = tab_end_timings();
  tab_end_timings().mark_wait = std::chrono::milliseconds(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Pid pid : {500, 501, 510, 600, 601, 602, 611}) table_.remove(pid);
    for (WindowHandle w : {5, 6}) windows_.destroy(w);
    testing::SimulatedPanes panes(c.title);
    const size_t session = panes.add("claude");
    const size_t bystander = panes.add(c.bystander_title);
    panes.show(c.session_shown ? session : bystander);
    const bool interpreted = c.host.size() > 1;
    process(600, 1, interpreted ? "python3" : c.host[0], c.host);
    process(601, 600, "bash").groups = platform::ProcessGroups{601, 602, panes.device(session)};
    process(602, 601, "claude").groups = platform::ProcessGroups{602, 602, panes.device(session)};
    if (c.bystander) process(611, 600, "bash").groups = platform::ProcessGroups{611, 611, panes.device(bystander)};
    windows_.add({.handle = 6, .pid = 600, .title_now = [&panes] { return panes.window_title(); }});
    windows_.set_foreground(6);
    chain_ = {609, 602, 601, 600};
    answer_option_2(c.refusal);
    // The mark went to the session's terminal alone and its title is back.
    EXPECT_EQ(panes.written(session).find("[mk-s1] ") != std::string::npos, c.marks) << panes.written(session);
    EXPECT_EQ(panes.title(session), "claude");
    EXPECT_EQ(panes.written(bystander), "");
  }
  tab_end_timings() = saved;
}

// A terminal inside VS Code: its window tells nothing of what has the keyboard focus in it, so a
// key goes only after the bridge extension focused the session's terminal, and only into the
// editor's one window.
TEST_F(AnswerTest, AnEditorsTerminalTakesTheKeyOnlyAfterItsBridgeFocusedItInItsOnlyWindow) {
  for (Pid pid : {500, 501, 510}) table_.remove(pid);
  windows_.destroy(5);
  process(700, 1, "code");
  process(701, 700, "bash");
  process(702, 701, "claude");
  window(7, 700, "main.cpp - project - Visual Studio Code");
  services_.routes.lookup = [](std::string_view) {
    TerminalIdentity id;
    id.pid_chain = {709, 702, 701, 700};
    id.host_kind = "vscode";
    id.host_pid = 700;
    return StoreCopy{{"s1"}, id};
  };
  struct Case {
    const char* name;
    bool bridge_focused;
    bool second_window;
    const char* refusal;  // nullptr: the key goes
  };
  const Case cases[] = {
      {"the bridge focused the terminal in the editor's only window", true, false, nullptr},
      {"the editor shows two windows", true, true, "VS Code shows 2 windows"},
      {"the bridge did not focus the terminal", false, false, "its bridge extension did not focus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.destroy(8);
    if (c.second_window) window(8, 700, "notes - Visual Studio Code");
    windows_.set_foreground(7);
    services_.routes.focus_via_ide_bridge = [&c](std::string_view, Pid, std::span<const Pid>, std::string_view) {
      return c.bridge_focused;
    };
    answer_option_2(c.refusal);
  }
}

class DismissTest : public testing::FakePlatform {
 protected:
  std::optional<DismissedSession> stored_;
  std::vector<DismissedSession> others_;
  std::set<std::string> dismissed_;
  bool removed_ = false;
  int emits_ = 0;
  int64_t saved_settle_ = dismiss_settle_ms();
  TabEndTimings saved_timings_ = tab_end_timings();
  DismissServices services_{[this](std::string_view id) -> std::optional<DismissedSession> {
                              if (stored_ && stored_->id == id) return stored_;
                              return std::nullopt;
                            },
                            [this](std::string_view id) { dismissed_.insert(std::string(id)); },
                            [this](std::string_view) { removed_ = true; },
                            [this] { ++emits_; },
                            [this](std::string_view, std::span<const Pid>) { return others_; },
                            [this](std::string_view id) { dismissed_.erase(std::string(id)); }};

  void SetUp() override {
    dismiss_settle_ms() = 0;
    tab_end_timings() = {std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
    windows_.close_destroys = true;
  }
  void TearDown() override {
    dismiss_settle_ms() = saved_settle_;
    tab_end_timings() = saved_timings_;
  }
  DismissedSession session(TerminalIdentity identity) {
    return DismissedSession{"abcdef123456", "claude", std::move(identity), 100};
  }
  // claude (410) in bash (420), the tab the terminal 400 started: the chain a relay reports.
  TerminalIdentity in_terminal(std::string host_name) {
    process(400, 1, std::move(host_name));
    tab_leader(420, 400, "bash", 410);
    process(410, 420, "claude").groups = platform::ProcessGroups{410, 410};
    TerminalIdentity id;
    id.host_kind = "conhost-direct";
    id.host_pid = 400;
    id.pid_chain = {409, 410, 420, 400};  // the relay (409) has exited
    return id;
  }
};

TEST_F(DismissTest, UnknownSessionChangesNothing) {
  EXPECT_EQ(dismiss_session("nope", services_).error(), "session nope not found");
  EXPECT_TRUE(dismissed_.empty());
  EXPECT_EQ(emits_, 0);
}

TEST_F(DismissTest, CloseRuleRefusals) {
  env_.set("MEWLARK_EXPERIMENTAL_WEZTERM", "0");
  struct Case {
    TerminalIdentity identity;
    std::string error;
  };
  TerminalIdentity cursor;
  cursor.host_kind = "cursor";
  cursor.console_hwnd = 5;
  TerminalIdentity jetbrains;
  jetbrains.host_kind = "jetbrains";
  TerminalIdentity wezterm;
  wezterm.host_kind = "wezterm";
  wezterm.wezterm_pane = "3";
  TerminalIdentity conhost;
  conhost.host_kind = "conhost-direct";
  TerminalIdentity bare;
  const Case cases[] = {
      {cursor, "cursor is an embedded/multi-workspace host; refusing to close the whole app window"},
      {jetbrains, "jetbrains is an embedded/multi-workspace host; refusing to close the whole app window"},
      {wezterm, "WezTerm support is disabled; skipping close"},
      {conhost, "conhost session has no closeable window handle"},
      {bare, "session has no closeable terminal handle"},
  };
  window(5, 500, "Cursor");
  for (const auto& c : cases) EXPECT_EQ(close_session_terminal(session(c.identity)).error(), c.error);
  env_.set("MEWLARK_EXPERIMENTAL_WEZTERM", "1");
  wezterm.wezterm_pane.reset();
  EXPECT_EQ(close_session_terminal(session(wezterm)).error(),
            "wezterm session has no captured pane id; refusing to close whole window");
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_TRUE(signals_.calls.empty());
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
    ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
    EXPECT_EQ(signals_.calls, (std::vector<std::string>{"hup group 420", "hup group 410"}));
    EXPECT_TRUE(windows_.calls.empty());
    EXPECT_TRUE(removed_);
    for (Pid tab : c.other_tabs) EXPECT_TRUE(table_.entry(tab)) << tab;
  }
}

TEST_F(DismissTest, ATabThatDoesNotEndIsAskedToTerminateThenTheCardStays) {
  testing::LogCapture logs;
  stored_ = session(in_terminal("xfce4-terminal"));
  const auto refused = dismiss_session(stored_->id, services_);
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
    id.host_kind = "conhost-direct";
    id.host_pid = c.chain.size() == 5 ? 420 : std::optional<Pid>();
    stored_ = session(id);
    ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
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
  EXPECT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_TRUE(signals_.calls.empty());
}

TEST_F(DismissTest, AnEndedOrSupersededSessionLosesItsCardAndItsTerminalStays) {
  testing::LogCapture logs;
  TerminalIdentity id = in_terminal("xterm");
  window(4, 400, "bash");
  // The agent has exited: the shell of the terminal is the user's again.
  table_.remove(410);
  stored_ = session(id);
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_EQ(logs.count("session has already ended; card removed, its terminal left open"), 1u);

  // The same agent process went on with a newer session (/clear, /new): ending it would end that one.
  removed_ = false;
  process(410, 420, "claude");
  others_ = {DismissedSession{"newer", "claude", id, 200}};
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_EQ(logs.count("session no longer runs in its terminal; card removed, its terminal left open"), 1u);

  // The newest session of the process is the one that runs: dismissing it ends its tab.
  removed_ = false;
  others_ = {DismissedSession{"older", "claude", id, 50}};
  signals_end_processes();
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_FALSE(signals_.calls.empty());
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
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  ASSERT_EQ(children.calls.size(), 3u);
  EXPECT_EQ(children.calls[1].args, (std::vector<std::string>{"-S", "/tmp/tmux-0/default", "kill-pane", "-t", "%3"}));
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());

  // A pane that runs another program than the session's tab is not killed, and the card stays.
  children.calls.clear();
  removed_ = false;
  pane_alive = true;
  pane_pid = "999";
  const auto refused = dismiss_session(stored_->id, services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tmux pane %3 runs something else now; nothing was done");
  EXPECT_EQ(children.calls.size(), 1u);
  EXPECT_FALSE(removed_);
}

TEST_F(DismissTest, AWezTermPaneIsKilledOnlyWhileItDrivesTheSessionsTerminal) {
  env_.set("MEWLARK_EXPERIMENTAL_WEZTERM", "1");
  env_.set("MEWLARK_EXPERIMENTAL_WEZTERM_CLI", "1");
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
    id.host_kind = "wezterm";
    id.wezterm_pane = "3";
    for (Pid pid : {410, 420}) table_.row(pid)->groups->terminal_device = "/dev/pts/7";
    stored_ = session(id);
    listed = c.listed;
    const auto dismissed = dismiss_session(stored_->id, services_);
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

TEST_F(DismissTest, WindowsTerminalWithoutAConfidentTabSendsNoKeyAndKeepsTheCard) {
  testing::LogCapture logs;
  window(5, 500, "Windows Terminal");
  TerminalIdentity wt;
  wt.wt_pid = 500;
  wt.host_kind = "vscode";  // a wt pid always takes the tab rule
  stored_ = session(wt);
  EXPECT_EQ(dismiss_session(stored_->id, services_).error(), "Win32 error: WT tab close refused: no confident tab match");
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
  ASSERT_TRUE(close_session_terminal(session(wt)).has_value());
  EXPECT_EQ(uia.calls.back(), "select agent");
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"activate 5", "activate 5", "key ctrl+shift+w"}));

  // A window that does not become active gets no key.
  windows_.calls.clear();
  windows_.refuse_foreground(true);
  windows_.set_foreground(std::nullopt);
  EXPECT_FALSE(close_session_terminal(session(wt)).has_value());
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key")) << call;
}

}  // namespace
}  // namespace mewlark::terminal
