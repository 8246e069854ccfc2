#include <gtest/gtest.h>

#include <set>

#include "fixtures.h"
#include "mewlark/platform/console_input.h"
#include "mewlark/platform/ui_automation.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"

namespace mewlark::terminal {
namespace {

using platform::ConsoleInputAttempt;
using Outcome = ConsoleInputAttempt::Outcome;

TEST(AnswerShapesTest, RecordsAndClickPoints) {
  const std::vector<platform::ConsoleKeyRecord> records = {
      {0x11, true, 8}, {0x33, true, 8}, {0x33, false, 8}, {0x11, false, 0}};
  EXPECT_EQ(question_shortcut_records(2), records);
  struct Case {
    platform::WindowRect rect;
    int x, y;
  };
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

class AnswerTest : public testing::FakePlatform {
 protected:
  platform::FakeConsoleInput consoles_;
  platform::ScopedConsoleInput scoped_consoles_{consoles_};
  AnswerTimings saved_ = answer_timings();
  std::vector<Pid> chain_;
  FocusOutcome focus_result_ = Pid{500};
  int focus_calls_ = 0;
  std::vector<int64_t> waits_;
  // Resumes at once unless a test holds the settle wait back.
  bool hold_waits_ = false;
  std::function<void()> held_;
  AnswerServices services_{[this](std::string_view) { return chain_; },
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
    answer_timings() = AnswerTimings{520, 0, 0};
    windows_.add({.handle = 5, .pid = 500, .title = "xterm", .rect = {100, 200, 150, 300}});
    windows_.set_foreground(5);
  }
  void TearDown() override { answer_timings() = saved_; }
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
};

TEST_F(AnswerTest, ValidationTouchesNoTerminal) {
  EXPECT_EQ(answer(std::nullopt).error(), "empty question answer");
  EXPECT_EQ(answer(1, std::string(" \t ")).error(), "empty freeform question answer");
  EXPECT_EQ(focus_calls_, 0);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(AnswerTest, FreeTextFocusesThenRefers) {
  EXPECT_EQ(answer(0, std::string("  yes  ")).error(),
            "freeform answers require the AskUserQuestion PermissionRequest hook transport");
  EXPECT_EQ(focus_calls_, 1);
  EXPECT_EQ(waits_, std::vector<int64_t>{520});
  EXPECT_TRUE(windows_.calls.empty());
}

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
    windows_.move_pointer({1, 1});
    windows_.calls.clear();
    ASSERT_TRUE(answer(-1).has_value());
    EXPECT_EQ(windows_.calls, (std::vector<std::string>{"move 148,284", "click", "move 1,1", c.key}));
    EXPECT_EQ(waits_, std::vector<int64_t>{520});
    EXPECT_EQ(logs.count("console input choice failed; falling back to foreground input"), 1u);
    EXPECT_EQ(logs.count(c.shortcut), 1u);
  }
}

TEST_F(AnswerTest, NothingIsSentToAWindowThatIsNotTheSessionsTerminal) {
  struct Case {
    std::optional<int32_t> index;
    std::optional<WindowHandle> foreground;
  };
  windows_.add({.handle = 6, .pid = 600, .title = "other"});
  for (const Case& c : {Case{9, 5}, Case{0, 6}, Case{0, std::nullopt}}) {
    windows_.set_foreground(c.foreground);
    windows_.calls.clear();
    EXPECT_EQ(answer(c.index).error(), "question choice input failed");
    EXPECT_TRUE(windows_.calls.empty());
  }
  focus_result_ = std::unexpected(std::string("session s1 has no terminal"));
  EXPECT_EQ(answer(0).error(), "session s1 has no terminal");
}

TEST_F(AnswerTest, TheSettleWaitHoldsNoThreadAndNothingIsSentBeforeItEnds) {
  hold_waits_ = true;
  std::optional<AnswerOutcome> outcome;
  answer_question_in_terminal({"s1", 1, 3, std::nullopt}, services_,
                              [&outcome](AnswerOutcome done) { outcome = std::move(done); });
  // The call came back while the wait runs: the terminal was brought forward, no key went out.
  EXPECT_FALSE(outcome);
  EXPECT_EQ(focus_calls_, 1);
  EXPECT_EQ(waits_, std::vector<int64_t>{520});
  EXPECT_TRUE(windows_.calls.empty());
  ASSERT_TRUE(held_);
  held_();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  EXPECT_EQ(windows_.calls.back(), "key ctrl+2");
}

class DismissTest : public testing::FakePlatform {
 protected:
  std::optional<DismissedSession> stored_;
  std::set<std::string> dismissed_;
  bool removed_ = false;
  int emits_ = 0;
  int64_t saved_settle_ = dismiss_settle_ms();
  DismissServices services_{[this](std::string_view id) -> std::optional<DismissedSession> {
                              if (stored_ && stored_->id == id) return stored_;
                              return std::nullopt;
                            },
                            [this](std::string_view id) { dismissed_.insert(std::string(id)); },
                            [this](std::string_view) { removed_ = true; },
                            [this] { ++emits_; }};

  void SetUp() override { dismiss_settle_ms() = 0; }
  void TearDown() override { dismiss_settle_ms() = saved_settle_; }
  DismissedSession session(TerminalIdentity identity) {
    return DismissedSession{"abcdef123456", "claude", std::move(identity)};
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
}

TEST_F(DismissTest, ConsoleWindowsAreClosed) {
  // Found by the legacy stamp on a window of the chain; by the recorded console window; through
  // the host's descendants.
  window(7, 700, "bash [tn-abcdef12]");
  TerminalIdentity conhost;
  conhost.host_kind = "conhost-direct";
  conhost.pid_chain = {700};
  EXPECT_TRUE(close_session_terminal(session(conhost)).has_value());
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"close 7"});
  windows_.destroy(7);

  windows_.calls.clear();
  TerminalIdentity plain;
  plain.console_hwnd = 8;
  window(8, 800, "xterm");
  EXPECT_TRUE(close_session_terminal(session(plain)).has_value());
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"close 8"});

  windows_.calls.clear();
  process(900, 1, "bash");
  process(901, 900, "conhost.exe");
  window(9, 901, "console");
  conhost.pid_chain.clear();
  conhost.host_pid = 900;
  EXPECT_TRUE(close_session_terminal(session(conhost)).has_value());
  EXPECT_EQ(windows_.calls.back(), "close 9");
}

TEST_F(DismissTest, ConsoleCloseTakesOnlyTheSessionsOwnWindow) {
  // The session: claude (410) <- bash (420) inside the terminal 400. A bystander (pid 300) shows
  // the stamp in its title and comes first in the window list.
  struct Win {
    platform::WindowHandle handle;
    Pid owner;
    const char* title;
  };
  struct Case {
    const char* name;
    std::vector<Win> windows;
    std::optional<int64_t> console_hwnd;
    std::optional<std::string> closed;  // the one close call expected; none: the close fails
  };
  const Win bystander{3, 300, "notes: session [mk-abcdef12] in docs"};
  const Case cases[] = {
      {"recorded console window first", {bystander, {4, 400, "bash [mk-abcdef12]"}, {6, 400, "console"}}, 6, "close 6"},
      {"the stamp picks the host's own window", {bystander, {4, 400, "other"}, {5, 400, "bash [mk-abcdef12]"}},
       std::nullopt, "close 5"},
      {"stamped window of the chain", {bystander, {5, 410, "claude [mk-abcdef12]"}}, std::nullopt, "close 5"},
      {"host window without a stamp", {bystander, {4, 400, "claude"}}, std::nullopt, "close 4"},
      {"only a bystander carries the stamp", {bystander}, std::nullopt, std::nullopt},
  };
  process(400, 1, "xterm");
  process(420, 400, "bash");
  process(410, 420, "claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (platform::WindowHandle w : {3, 4, 5, 6}) windows_.destroy(w);
    for (const Win& w : c.windows) window(w.handle, w.owner, w.title);
    windows_.calls.clear();
    TerminalIdentity id;
    id.host_kind = "conhost-direct";
    id.host_pid = 400;
    id.pid_chain = {410, 420};
    id.console_hwnd = c.console_hwnd;
    auto closed = close_session_terminal(session(id));
    if (c.closed) {
      EXPECT_TRUE(closed.has_value()) << closed.error();
      EXPECT_EQ(windows_.calls, std::vector<std::string>{*c.closed});
    } else {
      EXPECT_EQ(closed.error(), "conhost session has no closeable window handle");
      EXPECT_TRUE(windows_.calls.empty());
    }
  }
}

TEST_F(DismissTest, WindowsTerminalWithoutAConfidentTabSendsNoKey) {
  testing::LogCapture logs;
  window(5, 500, "Windows Terminal");
  TerminalIdentity wt;
  wt.wt_pid = 500;
  wt.host_kind = "vscode";  // a wt pid always takes the tab rule
  stored_ = session(wt);
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("key")) << call;
  EXPECT_EQ(logs.count("WT tab close refused: no confident tab match"), 2u);  // refusal and close failure
  EXPECT_EQ(dismissed_, std::set<std::string>{"abcdef123456"});
  EXPECT_TRUE(removed_);
  EXPECT_EQ(emits_, 1);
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

TEST_F(DismissTest, FailedCloseStillRemovesTheCard) {
  testing::LogCapture logs;
  TerminalIdentity cursor;
  cursor.host_kind = "cursor";
  stored_ = session(cursor);
  ASSERT_TRUE(dismiss_session(stored_->id, services_).has_value());
  EXPECT_TRUE(removed_);
  EXPECT_EQ(emits_, 1);
  EXPECT_EQ(logs.count("session terminal close failed; removing card anyway"), 1u);
  EXPECT_EQ(logs.count("session closed/dismissed by user"), 1u);
}

}  // namespace
}  // namespace mewlark::terminal
