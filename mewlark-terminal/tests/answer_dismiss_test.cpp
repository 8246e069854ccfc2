/*
 * Tests how a question is answered in a session's terminal and how a session is dismissed, against
 * fake windows, processes, signals, consoles and child processes. Both fixtures hand the code
 * under test a struct of callbacks that read and write fixture fields, so a test sets the fields,
 * makes the call and then inspects what was recorded. Many checks are about restraint: the
 * recorded call lists must stay empty when the target is not provably the session's. Timings are
 * process-wide values, shortened in SetUp and put back in TearDown so that other tests are not
 * affected.
 */
#include <gtest/gtest.h>

#include <set>
#include <span>

#include "fixtures.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/console_input.h"
#include "mewlark/platform/ui_automation.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"

namespace mewlark::terminal {
namespace {

using platform::ConsoleInputAttempt;
using Outcome = ConsoleInputAttempt::Outcome;

TEST(AnswerShapesTest, RecordsAndClickPoints) {
  // Option index 2 is typed as the digit 3, whose code is 0x33. Ctrl goes down before the digit
  // and comes up after it, which makes four records; the console tests count a write as complete
  // only at four.
  const std::vector<platform::ConsoleKeyRecord> records = {
      {0x11, true, 8}, {0x33, true, 8}, {0x33, false, 8}, {0x11, false, 0}};
  EXPECT_EQ(question_shortcut_records(2), records);
  struct Case {
    platform::WindowRect rect;
    int x, y;
  };
  // The three smaller windows get a point 48 right of and 84 below their top left corner: 100 + 48
  // = 148 and 200 + 84 = 284. The 800 by 600 window gets 200, 150 instead. In the last case the
  // left edge is negative, and -50 + 48 = -2 is kept rather than raised to 0.
  const Case cases[] = {
      {{100, 200, 150, 300}, 148, 284},
      {{0, 0, 800, 600}, 200, 150},
      {{10, 10, 192, 336}, 58, 94},
      {{-50, 0, 191, 335}, -2, 84},
  };
  for (const auto& c : cases) {
    auto p = question_click_point(c.rect);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

// Fixture for answers. The callbacks in services_ build the identity from chain_ and tmux_pane_,
// count focus requests and return focus_result_, and record each settle wait. With the defaults
// there is no pid chain and no tmux pane, so an answer goes by way of focus and foreground input.
class AnswerTest : public testing::FakePlatform {
 protected:
  platform::FakeConsoleInput consoles_;
  // Declared after the fake it refers to, so it is destroyed first and never outlives it.
  platform::ScopedConsoleInput scoped_consoles_{consoles_};
  // Read while the fixture is constructed, before SetUp overwrites the shared timings.
  AnswerTimings saved_ = answer_timings();
  std::vector<Pid> chain_;
  std::optional<std::string> tmux_pane_;
  // Names pid 500 and window 5, the same pair SetUp adds and makes active, with the session's tab
  // confirmed. Tests that need a refusal change one side of this match.
  FocusResult focus_result_ = FocusedTerminal{500, 5, true, {}};
  int focus_calls_ = 0;
  std::vector<int64_t> waits_;
  // Resumes at once unless a test holds the settle wait back.
  bool hold_waits_ = false;
  std::function<void()> held_;
  AnswerServices services_{[this](std::string_view) -> std::optional<TerminalIdentity> {
                             TerminalIdentity id;
                             id.pid_chain = chain_;
                             id.tmux_pane = tmux_pane_;
                             if (tmux_pane_) id.tmux_socket = "/tmp/tmux-0/default";
                             return id;
                           },
                           [this](std::string_view) {
                             ++focus_calls_;
                             return focus_result_;
                           },
                           [this](int64_t ms, std::function<void()> resume) {
                             waits_.push_back(ms);
                             if (hold_waits_)
                               held_ = std::move(resume);
                             else
                               resume();
                           }};

  void SetUp() override {
    // 520 is the settle wait the tests find in waits_; it is only recorded, never slept. The zeros
    // remove the real pauses around the click.
    answer_timings() = AnswerTimings{520, 0, 0};
    // The rectangle is the first click point case above, so a click into this window lands on
    // 148,284.
    windows_.add({.handle = 5, .pid = 500, .title = "xterm", .rect = {100, 200, 150, 300}});
    windows_.set_foreground(5);
  }
  void TearDown() override { answer_timings() = saved_; }
  // The outcome when the answer has finished; "still waiting" while its settle wait is held.
  std::expected<void, std::string> answer(std::optional<int32_t> index, std::optional<std::string> freeform = {}) {
    // The callback refers to this local, so it must not run after the helper has returned. A test
    // that resumes a held wait later needs an outcome of its own.
    std::optional<AnswerOutcome> outcome;
    answer_question_in_terminal({"s1", index, 3, std::move(freeform)}, services_,
                                [&outcome](AnswerOutcome done) {
                                  EXPECT_FALSE(outcome) << "answered twice";
                                  outcome = std::move(done);
                                });
    return outcome.value_or(std::unexpected(std::string("still waiting")));
  }
};

// Neither an index nor text is an error, and so is text made only of blanks, even though an index
// of 1 comes with it. Both are rejected before the terminal is focused.
TEST_F(AnswerTest, ValidationTouchesNoTerminal) {
  EXPECT_EQ(answer(std::nullopt).error(), "empty question answer");
  EXPECT_EQ(answer(1, std::string(" \t ")).error(), "empty freeform question answer");
  EXPECT_EQ(focus_calls_, 0);
  EXPECT_TRUE(windows_.calls.empty());
}

// Text takes precedence over the index 0 given with it. The terminal is brought forward and the
// settle wait is requested, but nothing is typed: the user is referred to another transport.
TEST_F(AnswerTest, FreeTextFocusesThenRefers) {
  EXPECT_EQ(answer(0, std::string("  yes  ")).error(),
            "freeform answers require the AskUserQuestion PermissionRequest hook transport");
  EXPECT_EQ(focus_calls_, 1);
  EXPECT_EQ(waits_, std::vector<int64_t>{520});
  EXPECT_TRUE(windows_.calls.empty());
}

// Pid 0 is skipped, 10 has no outcome set and cannot be attached to, 11 takes three of the four
// records and so does not count, and 12 takes all four. The search stops there, so 13 gets nothing
// and the two recorded writes are those to 11 and 12.
TEST_F(AnswerTest, ConsoleInputGoesToTheFirstPidThatTakesAllFour) {
  chain_ = {0, 10, 11, 12, 13};
  consoles_.outcomes[11] = {Outcome::Written, "The pipe is being closed. (os error 232)", 3};
  consoles_.outcomes[12] = {Outcome::Written, "", 4};
  consoles_.outcomes[13] = {Outcome::Written, "", 4};
  ASSERT_TRUE(answer(2).has_value());
  ASSERT_EQ(consoles_.writes.size(), 2u);
  EXPECT_EQ(consoles_.writes[1].first, 12u);
  EXPECT_EQ(consoles_.writes[1].second, question_shortcut_records(2));
  EXPECT_EQ(focus_calls_, 0);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(AnswerTest, ConsoleFailureTexts) {
  // Zero pids are skipped without leaving a reason, so the list after the colon stays empty.
  const Pid zeros[] = {0, 0};
  EXPECT_EQ(write_choice_to_console(zeros, 0).error(), "console input injection failed for pid chain: ");
  consoles_.outcomes[2] = {Outcome::OpenFailed, "Access is denied. (os error 5)", 0};
  consoles_.outcomes[3] = {Outcome::Written, "x (os error 1)", 1};
  const Pid chain[] = {1, 2, 3};
  // Reasons are joined in chain order with semicolons. Pid 2 contributes two of them, the failed
  // open and the missing standard handle, while pid 3 reports how many records got through.
  EXPECT_EQ(write_choice_to_console(chain, 0).error(),
            "console input injection failed for pid chain: AttachConsole(1): The handle is invalid. (os error 6); "
            "CreateFileW(CONIN$) after AttachConsole(2): Access is denied. (os error 5); GetStdHandle(STD_INPUT_HANDLE) "
            "returned invalid; WriteConsoleInputW(3) wrote 1/4: x (os error 1)");
  // Index 9 would be option 10, which no single digit key can stand for.
  EXPECT_EQ(write_choice_to_console(chain, 9).error(), "native question shortcut index out of range: 9");
}

TEST_F(AnswerTest, ForegroundPathClicksThePaneAndSendsTheDesktopsMenuChoiceKey) {
  struct Case {
    bool ctrl_menu_choice;  // a console's Ctrl+digit, or a terminal emulator's bare digit
    const char* key;
    const char* shortcut;
  };
  for (const Case& c : {Case{true, "key ctrl+1", "shortcut=\"Ctrl+1\""}, Case{false, "key 1", "shortcut=\"1\""}}) {
    SCOPED_TRACE(c.key);
    testing::LogCapture logs;
    windows_.ctrl_menu_choice = c.ctrl_menu_choice;
    chain_ = {42};  // its console refuses: foreground input follows
    waits_.clear();
    // Gives the pointer a known place to return to. The recorded calls are cleared afterwards so
    // that this move is not counted as part of the answer.
    windows_.move_pointer({1, 1});
    windows_.calls.clear();
    // A negative index is sent as the first option: -1 leads to the digit 1.
    ASSERT_TRUE(answer(-1).has_value());
    // The order matters: the click puts input focus into the pane, the pointer goes back to where
    // the user had it, and the key comes last.
    EXPECT_EQ(windows_.calls, (std::vector<std::string>{"move 148,284", "click", "move 1,1", c.key}));
    EXPECT_EQ(waits_, std::vector<int64_t>{520});
    EXPECT_EQ(logs.count("console input choice failed; falling back to foreground input"), 1u);
    EXPECT_EQ(logs.count(c.shortcut), 1u);
  }
}

// Each case spoils one condition: the index, the active window or what focus reported. In the
// second, window 6 is active while focus named window 5. The empty call list shows that the
// refusal comes before the pointer is even moved.
TEST_F(AnswerTest, NothingIsSentToAWindowThatIsNotTheSessionsTerminal) {
  struct Case {
    const char* name;
    std::optional<int32_t> index;
    std::optional<WindowHandle> foreground;
    FocusResult focused;
    const char* reason;
  };
  windows_.add({.handle = 6, .pid = 600, .title = "other"});
  const FocusedTerminal own{500, 5, true, {}};
  const Case cases[] = {
      {"index out of range", 9, 5, own, "native question shortcut index out of range: 9"},
      {"another window is active", 0, 6, own, "foreground window is not the session's terminal"},
      {"no window is active", 0, std::nullopt, own, "no foreground window"},
      // Reached by a bare handle or a pid only: no window to compare the active one with.
      {"focus named no window", 0, 5, FocusedTerminal{0, std::nullopt, true, {}}, "window is not known"},
      // The right window of a terminal that shows other tabs too, its tab not confirmed.
      {"the session's tab is not confirmed", 0, 5, FocusedTerminal{500, 5, false, "GNOME Terminal runs more tabs"},
       "GNOME Terminal runs more tabs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    focus_result_ = c.focused;
    windows_.set_foreground(c.foreground);
    windows_.calls.clear();
    const auto answered = answer(c.index);
    ASSERT_FALSE(answered);
    EXPECT_TRUE(answered.error().starts_with("question choice input failed: ")) << answered.error();
    EXPECT_NE(answered.error().find(c.reason), std::string::npos) << answered.error();
    EXPECT_TRUE(windows_.calls.empty());
  }
  // When focus itself fails, its error reaches the caller as it is, without the prefix checked in
  // the loop.
  focus_result_ = std::unexpected(std::string("session s1 has no terminal"));
  EXPECT_EQ(answer(0).error(), "session s1 has no terminal");
}

TEST_F(AnswerTest, APaneInsideTmuxGetsTheDigitFromTmuxWithoutAnyWindow) {
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  // Captured by reference, so assigning a new value later changes what the fake tmux reports for
  // the same pane.
  std::string pane_pid = "701";
  children.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    // The socket option and its path fill the first two arguments, so the tmux command is at
    // position 2. The reply gives the pane id and then the pid running in it, which is compared
    // with the session's chain.
    if (spec.args.at(2) == "display-message") return platform::ChildResult{0, "%3 " + pane_pid + " $0 @1\n", ""};
    return platform::ChildResult{};
  };
  process(701, 1, "bash");
  chain_ = {700, 701};
  tmux_pane_ = "%3";
  ASSERT_TRUE(answer(1).has_value());
  // One call asks what the pane runs and the second types. Index 1 becomes the digit 2, sent with
  // -l so that tmux takes it as literal text rather than a key name.
  ASSERT_EQ(children.calls.size(), 2u);
  EXPECT_EQ(children.calls[1].args, (std::vector<std::string>{"-S", "/tmp/tmux-0/default", "send-keys", "-t", "%3", "-l", "2"}));
  EXPECT_EQ(focus_calls_, 0);
  EXPECT_TRUE(windows_.calls.empty());

  // The pane now runs something that is not the session's: nothing is typed, and no window either.
  children.calls.clear();
  // 999 is a live process but not in the chain {700, 701}, so the query is the only call made and
  // there is no fallback to a window.
  pane_pid = "999";
  process(999, 1, "bash");
  const auto refused = answer(1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("tmux pane %3 runs something else now"), std::string::npos) << refused.error();
  EXPECT_EQ(children.calls.size(), 1u);
  EXPECT_EQ(focus_calls_, 0);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(AnswerTest, TheSettleWaitHoldsNoThreadAndNothingIsSentBeforeItEnds) {
  hold_waits_ = true;
  std::optional<AnswerOutcome> outcome;
  // Calls the function directly because the callback has to write to an outcome that is still
  // alive when the wait is resumed below.
  answer_question_in_terminal({"s1", 1, 3, std::nullopt}, services_,
                              [&outcome](AnswerOutcome done) { outcome = std::move(done); });
  // The call came back while the wait runs: the terminal was brought forward, no key went out.
  EXPECT_FALSE(outcome);
  EXPECT_EQ(focus_calls_, 1);
  EXPECT_EQ(waits_, std::vector<int64_t>{520});
  EXPECT_TRUE(windows_.calls.empty());
  ASSERT_TRUE(held_);
  // Plays the part of the timer that ends the wait. Only now may the key go out; index 1 gives the
  // digit 2.
  held_();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  EXPECT_EQ(windows_.calls.back(), "key ctrl+2");
}

// Fixture for dismissals. The callbacks look up stored_, mark an id as dismissed, remove the card,
// count change notices, list other sessions that share the processes, and take the mark back. That
// last one is why dismissed_ must be empty again after a failed close, while removed_ tells
// whether the card went.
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
    // Short limits keep the tests quick in which the processes ignore their signals and the waits
    // run out.
    tab_end_timings() = {std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
    windows_.close_destroys = true;
  }
  void TearDown() override {
    dismiss_settle_ms() = saved_settle_;
    tab_end_timings() = saved_timings_;
  }
  DismissedSession session(TerminalIdentity identity) {
    // The 100 orders sessions of one process: the superseded case below compares it with a newer
    // session at 200 and an older one at 50.
    return DismissedSession{"abcdef123456", "claude", std::move(identity), 100};
  }
  // claude (410) in bash (420), the tab the terminal 400 started: the chain a relay reports.
  TerminalIdentity in_terminal(std::string host_name) {
    process(400, 1, std::move(host_name));
    tab_leader(420, 400, "bash", 410);
    // The agent has process group 410 apart from its shell's 420, so ending the tab takes one
    // signal for each group.
    process(410, 420, "claude").groups = platform::ProcessGroups{410, 410};
    TerminalIdentity id;
    id.host_kind = "conhost-direct";
    id.host_pid = 400;
    id.pid_chain = {409, 410, 420, 400};  // the relay (409) has exited
    return id;
  }
};

// The lookup fails before anything is marked, so there is no mark to take back and no notice is
// sent.
TEST_F(DismissTest, UnknownSessionChangesNothing) {
  EXPECT_EQ(dismiss_session("nope", services_).error(), "session nope not found");
  EXPECT_TRUE(dismissed_.empty());
  EXPECT_EQ(emits_, 0);
}

TEST_F(DismissTest, CloseRuleRefusals) {
  // With support switched off, the WezTerm session is refused although its pane is known. Further
  // down the switch is on and the pane is missing, which gives the other refusal.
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
  // The Cursor session's handle 5 names a window that exists, so its refusal comes from the kind
  // of host and not from a stale handle.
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
    // Both rounds reuse the same handles and pids, so what the previous round left must go before
    // the processes and windows are set up again.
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
    // The shell's group is hung up before the agent's. No terminate signal follows, because the
    // processes end at the first one.
    EXPECT_EQ(signals_.calls, (std::vector<std::string>{"hup group 420", "hup group 410"}));
    EXPECT_TRUE(windows_.calls.empty());
    EXPECT_TRUE(removed_);
    for (Pid tab : c.other_tabs) EXPECT_TRUE(table_.entry(tab)) << tab;
  }
}

// Here the fake processes do not react to signals. Both groups are hung up, then both are asked to
// terminate, and after that the dismissal gives up: the card is kept and no change notice is sent.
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

TEST_F(DismissTest, ASessionWithoutATabLeaderClosesOnlyAWindowThatShowsNothingElse) {
  // The agent owns its window (no terminal in between): closing it ends nothing but the session.
  process(410, 1, "claude");
  window(7, 410, "agent");
  TerminalIdentity id;
  // No process in this chain leads a terminal tab, so closing the window is the way left to end
  // the session.
  id.pid_chain = {409, 410};
  stored_ = session(id);
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"close 7"});
  EXPECT_TRUE(removed_);

  // A window whose owner also started something that is not the session's is left open.
  removed_ = false;
  windows_.calls.clear();
  window(8, 410, "agent");
  // 411 is a child of the window's owner but not in the session's chain. That alone turns the
  // close that worked above into a refusal.
  process(411, 410, "editor");
  const auto refused = dismiss_session(stored_->id, services_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("shows more than this session"), std::string::npos) << refused.error();
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_FALSE(removed_);
}

TEST_F(DismissTest, AnEndedOrSupersededSessionLosesItsCardAndItsTerminalStays) {
  testing::LogCapture logs;
  // The identity is a snapshot: its chain still lists 410 after that process is removed from the
  // table. The surviving shell 420 is not enough for the session to count as running.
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
  // Has the same identity but 200 against the stored session's 100, so the running agent belongs
  // to this one. The stored card goes, and no process is signalled.
  others_ = {DismissedSession{"newer", "claude", id, 200}};
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_TRUE(removed_);
  EXPECT_TRUE(signals_.calls.empty());
  EXPECT_EQ(logs.count("session no longer runs in its terminal; card removed, its terminal left open"), 1u);

  // The newest session of the process is the one that runs: dismissing it ends its tab.
  removed_ = false;
  others_ = {DismissedSession{"older", "claude", id, 50}};
  // Enabled only for this last part, since the two before it expect no signal at all.
  signals_end_processes();
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_FALSE(signals_.calls.empty());
}

TEST_F(DismissTest, ATmuxPaneIsKilledAndOnlyWhenItIsTheSessions) {
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  bool pane_alive = true;
  children.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    // From here on the fake reports the pane as missing, the way tmux does after a kill. The three
    // calls are therefore the check of what the pane runs, the kill, and the check that it is
    // gone.
    if (spec.args.at(2) == "kill-pane") pane_alive = false;
    if (spec.args.at(2) == "display-message") {
      if (!pane_alive) return platform::ChildResult{1, "", "can't find pane: %3\n"};
      return platform::ChildResult{0, "%3 420 $0 @1\n", ""};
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

  // A pane that runs none of the session's processes is not killed, and the card stays.
  children.calls.clear();
  removed_ = false;
  pane_alive = true;
  // The pane still reports pid 420, and leaving 420 out of the chain is what makes it a stranger.
  // The first query settles that, so no kill is sent.
  stored_->identity.pid_chain = {409, 410};
  const auto refused = dismiss_session(stored_->id, services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tmux pane %3 runs something else now; nothing was done");
  EXPECT_EQ(children.calls.size(), 1u);
  EXPECT_FALSE(removed_);
}

TEST_F(DismissTest, WindowsTerminalWithoutAConfidentTabSendsNoKeyAndKeepsTheCard) {
  testing::LogCapture logs;
  window(5, 500, "Windows Terminal");
  TerminalIdentity wt;
  wt.wt_pid = 500;
  wt.host_kind = "vscode";  // a wt pid always takes the tab rule
  stored_ = session(wt);
  EXPECT_EQ(dismiss_session(stored_->id, services_).error(), "Win32 error: WT tab close refused: no confident tab match");
  // Other window calls are not ruled out here. Only a key would be harmful, since it could close
  // whichever tab happens to be selected.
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
  // The session carries the same handle 77, which is what ties it to this tab; the tab's name
  // matches nothing in the identity. The tab is not the selected one at first, so it has to be
  // selected before the key is sent.
  agent_tab.native_hwnd = 77;
  uia.set_tree(5, {platform::FakeUiAutomation::tab("shell", std::nullopt, true), agent_tab});
  TerminalIdentity wt;
  wt.wt_pid = 500;
  wt.console_hwnd = 77;
  ASSERT_TRUE(close_session_terminal(session(wt)).has_value());
  EXPECT_EQ(uia.calls.back(), "select agent");
  // The shortcut closes the selected tab of the active window, so it comes last, after the tab is
  // selected and the window activated.
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"activate 5", "activate 5", "key ctrl+shift+w"}));

  // A window that does not become active gets no key.
  windows_.calls.clear();
  // Activation is refused and no window is active, so the key would have no confirmed target. The
  // close has to fail rather than send it.
  windows_.refuse_foreground(true);
  windows_.set_foreground(std::nullopt);
  EXPECT_FALSE(close_session_terminal(session(wt)).has_value());
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key")) << call;
}

}  // namespace
}  // namespace mewlark::terminal
