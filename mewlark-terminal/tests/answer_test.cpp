// The answer command over a scripted platform: which route types the option's number, and where
// no key may go.

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "mewlark/platform/child_process_fake.h"
#include "mewlark/platform/console_input_fake.h"
#include "mewlark/platform/kitty_remote_fake.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/ide_bridge.h"
#include "route_timings.h"
#include "temp_dir.h"
#include "simulated_panes.h"
#include "stand_in_bridge.h"
#include "window/console_choice.h"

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
  // The agent (510) in a shell (501) in an xterm (500) whose window is 5.
  std::vector<Pid> chain_ = {509, 510, 501, 500};
  std::optional<std::string> tmux_pane_;
  std::vector<int64_t> waits_;
  // Resumes at once unless a test holds the settle wait back.
  bool hold_waits_ = false;
  std::function<void()> held_;
  RouteServices services_;
  SettleWait wait_;

  void SetUp() override {
    services_.timings.answer = AnswerTimings{520};
    process(500, 1, "xterm");
    // The agent is in front of the shell's terminal.
    process(501, 500, "bash").groups = platform::ProcessGroups{501, 510, "/dev/pts/5"};
    process(510, 501, "claude").groups = platform::ProcessGroups{510, 510, "/dev/pts/5"};
    windows_.add({.handle = 5, .pid = 500, .title = "xterm"});
    windows_.set_foreground(5);
    stored([this] {
      TerminalIdentity id;
      id.pid_chain = chain_;
      id.tmux_pane = tmux_pane_;
      if (tmux_pane_) id.tmux_socket = "/tmp/tmux-0/default";
      return id;
    });
    wait_ = [this](int64_t ms, std::function<void()> resume) {
      waits_.push_back(ms);
      if (hold_waits_)
        held_ = std::move(resume);
      else
        resume();
    };
  }
  // The store holds session "s1" with the identity `identity` gives when it is copied.
  void stored(std::function<TerminalIdentity()> identity) {
    services_.sessions = [identity = std::move(identity)] {
      return std::vector<StoredSession>{{"s1", "claude", identity(), 0}};
    };
  }
  size_t activations() const {
    return static_cast<size_t>(std::ranges::count_if(windows_.calls, [](const std::string& c) { return c.starts_with("activate"); }));
  }
  // The outcome when the answer has finished; "still waiting" while its settle wait is held.
  std::expected<void, std::string> answer(std::optional<int32_t> index, std::optional<std::string> freeform = {}) {
    std::optional<AnswerOutcome> outcome;
    answer_question_in_terminal({"s1", index, 3, std::move(freeform)}, services_, wait_,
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

// The scripted table, with one change made the moment the front of a terminal has been read in
// full (the front lists processes in pid order: once the highest pid's groups were read), before
// anything else is read.
class ChangesAfterTheFrontIsRead final : public platform::ProcessTable {
 public:
  ChangesAfterTheFrontIsRead(platform::FakeProcessTable& rows, Pid highest, std::function<void()> change)
      : rows_(rows), highest_(highest), change_(std::move(change)) {}
  std::vector<platform::ProcessEntry> snapshot() const override {
    listed_ = true;
    return rows_.snapshot();
  }
  std::optional<platform::ProcessGroups> groups(Pid pid) const override {
    auto groups = rows_.groups(pid);
    if (listed_ && pid == highest_ && change_) std::exchange(change_, nullptr)();
    return groups;
  }
  std::optional<platform::ProcessEntry> entry(Pid pid) const override { return rows_.entry(pid); }
  std::optional<int64_t> start_time_ms(Pid pid) const override { return rows_.start_time_ms(pid); }
  std::optional<uint64_t> cpu_time_ms(Pid pid) const override { return rows_.cpu_time_ms(pid); }
  std::optional<std::vector<std::string>> command_line(Pid pid) const override { return rows_.command_line(pid); }
  std::optional<std::string> environment_variable(Pid pid, const std::string& name) const override {
    return rows_.environment_variable(pid, name);
  }
  std::optional<std::string> executable_path(Pid pid) const override { return rows_.executable_path(pid); }
  Pid own_pid() const override { return rows_.own_pid(); }
  std::optional<std::string> own_executable_path() const override { return rows_.own_executable_path(); }
  std::optional<uint32_t> real_uid(Pid pid) const override { return rows_.real_uid(pid); }
  std::optional<uint32_t> own_real_uid() const override { return rows_.own_real_uid(); }

 private:
  platform::FakeProcessTable& rows_;
  Pid highest_;
  mutable std::function<void()> change_;
  mutable bool listed_ = false;
};

// The front is proven a moment before the key and looked at once more just before it: an agent
// sent to the background in between (another program now in front) gets no key, and neither does
// that program.
TEST_F(AnswerTest, AFrontThatChangesAfterItWasProvenGetsNoKey) {
  process(530, 1, "bystander").groups = platform::ProcessGroups{530, std::nullopt};
  ChangesAfterTheFrontIsRead changing(table_, 530, [this] {
    table_.row(501)->groups->terminal_foreground_group = 520;
    table_.row(510)->groups->terminal_foreground_group = 520;
    process(520, 501, "vim").groups = platform::ProcessGroups{520, 520, "/dev/pts/5"};
  });
  platform::ScopedProcessTable scoped(changing);
  answer_option_2("came in front of the session's terminal just before the key");
  EXPECT_TRUE(consoles_.writes.empty());
}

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
    const auto settle = wait_;
    wait_ = [this](int64_t, std::function<void()> resume) {
      windows_.set_foreground(6);
      resume();
    };
    refused("the session's window is not the active window");
    wait_ = settle;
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
  process(701, 700, "bash").groups = platform::ProcessGroups{701, 702, "/dev/pts/7"};
  process(702, 701, "claude").groups = platform::ProcessGroups{702, 702, "/dev/pts/7"};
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
  stored([this] {
    TerminalIdentity id;
    id.pid_chain = chain_;
    id.tmux_pane = "%0";
    id.tmux_socket = "/tmp/tmux-0/default";
    id.kitty_listen_on = "unix:/tmp/kitty";
    id.kitty_window_id = "1";
    return id;
  });
  ASSERT_TRUE(answer(0).has_value());
  EXPECT_TRUE(children.calls.empty()) << "tmux was asked";
  EXPECT_TRUE(kitty.calls.empty()) << "kitty was asked";
  EXPECT_EQ(windows_.calls.front(), "activate 5") << "the xterm's own window takes the answer";
}

TEST_F(AnswerTest, TheSettleWaitHoldsNoThreadAndNothingIsSentBeforeItEnds) {
  hold_waits_ = true;
  std::optional<AnswerOutcome> outcome;
  answer_question_in_terminal({"s1", 1, 3, std::nullopt}, services_, wait_,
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

// Whatever route types, the key goes only while the session's agent is in front of its terminal:
// a terminal hands what is typed to its foreground process group, whichever program that is.
TEST_F(AnswerTest, AKeyGoesOnlyWhileTheSessionsAgentIsInFrontOfItsTerminal) {
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  platform::FakeKittyRemote kitty;
  platform::ScopedKittyRemote scoped_kitty(kitty);
  children.respond = [](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(2) == "display-message") return platform::ChildResult{0, "%3 501 $0 @1 500\n", ""};
    return platform::ChildResult{};
  };
  kitty.respond = [](const std::string&, const platform::KittyCommand& c) -> std::expected<Json, std::string> {
    if (c.cmd != "ls") return Json(nullptr);
    Json w{{"id", 3}, {"pid", 501}, {"is_active_window", true}};
    Json tab{{"id", 1}, {"is_active_tab", true}, {"windows", Json::array({w})}};
    return Json::array({{{"id", 1}, {"tabs", Json::array({tab})}}});
  };
  struct Front {
    const char* name;
    Pid agent_group;  // the agent's process group: its own (510) or its shell's (501)
    Pid foreground;   // the terminal's foreground group: 501 the shell, 510 the agent, 520 vim
    bool agent_stopped;
    const char* refusal;  // nullptr: the key goes
  };
  const Front fronts[] = {
      {"the agent in front", 510, 510, false, nullptr},
      {"the agent in its shell's own group, started from its start-up file", 501, 501, false, nullptr},
      {"the agent in the background, another program in front", 510, 520, false,
       "another program (process 520 (vim)) is in front of the session's terminal"},
      {"the agent suspended, its shell in front", 510, 501, true, "the session's agent is suspended"},
      {"the agent suspended, another program started in front", 510, 520, true,
       "suspended (stopped, as Ctrl+Z does), and process 520 (vim) is in front"},
      {"the agent in the background, its shell in front", 510, 501, false, "runs in the background"},
  };
  struct Route {
    const char* host;
    std::function<bool()> key_went;  // the route's own way of typing was used
  };
  const Route routes[] = {
      {"xterm", [&] { return std::ranges::any_of(windows_.calls, [](const auto& c) { return c.starts_with("key"); }); }},
      {"tmux", [&] { return std::ranges::any_of(children.calls, [](const auto& c) { return c.args.at(2) == "send-keys"; }); }},
      {"kitty", [&] { return std::ranges::any_of(kitty.calls, [](const auto& c) { return c.command.cmd == "send-text"; }); }},
  };
  for (const Route& route : routes) {
    for (const Front& front : fronts) {
      SCOPED_TRACE(std::string(route.host) + ": " + front.name);
      for (Pid pid : {500, 501, 510, 520}) table_.remove(pid);
      process(500, 1, route.host);
      process(501, 500, "bash").groups = platform::ProcessGroups{501, front.foreground, "/dev/pts/5"};
      process(510, 501, "claude").groups =
          platform::ProcessGroups{front.agent_group, front.foreground, "/dev/pts/5", front.agent_stopped};
      if (front.foreground == 520) process(520, 501, "vim").groups = platform::ProcessGroups{520, 520, "/dev/pts/5"};
      stored([&] {
        TerminalIdentity id;
        id.pid_chain = chain_;
        if (route.host == std::string_view("tmux")) {
          id.tmux_pane = "%3";
          id.tmux_socket = "/tmp/tmux-0/default";
        }
        if (route.host == std::string_view("kitty")) {
          id.kitty_listen_on = "unix:/tmp/kitty";
          id.kitty_window_id = "3";
        }
        return id;
      });
      windows_.set_foreground(5);
      windows_.calls.clear();
      children.calls.clear();
      kitty.calls.clear();
      const auto answered = answer(1);
      if (front.refusal) {
        ASSERT_FALSE(answered);
        EXPECT_NE(answered.error().find(front.refusal), std::string::npos) << answered.error();
        EXPECT_NE(answered.error().find("nothing was typed"), std::string::npos) << answered.error();
      } else {
        EXPECT_TRUE(answered) << answered.error();
      }
      EXPECT_EQ(route.key_went(), front.refusal == nullptr);
    }
  }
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
  services_.timings.title_mark.shown_wait = std::chrono::milliseconds(100);
  // WezTerm is switched on; with no pane recorded its route takes the window steps.
  services_.wezterm = [] { return WezTermSwitches{true, true}; };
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
}

// A terminal inside VS Code: its window tells nothing of what has the keyboard focus in it, so a
// key goes only after the bridge extension focused the session's terminal, and only into the
// editor's one window.
TEST_F(AnswerTest, AnEditorsTerminalTakesTheKeyOnlyAfterItsBridgeFocusedItInItsOnlyWindow) {
  for (Pid pid : {500, 501, 510}) table_.remove(pid);
  windows_.destroy(5);
  process(700, 1, "code");
  process(701, 700, "bash").groups = platform::ProcessGroups{701, 702, "/dev/pts/7"};
  process(702, 701, "claude").groups = platform::ProcessGroups{702, 702, "/dev/pts/7"};
  window(7, 700, "main.cpp - project - Visual Studio Code");
  stored([] {
    TerminalIdentity id;
    id.pid_chain = {709, 702, 701, 700};
    id.host_kind = TerminalHostKind::VsCode;
    id.host_pid = 700;
    return id;
  });
  // The bridge extension installed in the editor; per case it focuses the terminal or finds none.
  mewlark::testing::TempDir folders("mk-answer-bridge");
  env_.set("LOCALAPPDATA", (folders.path() / "local").string());
  env_.set("USERPROFILE", (folders.path() / "profile").string());
  std::filesystem::create_directories(folders.path() / "profile" / ".vscode" / "extensions" /
                                      "mewlark.vscode-bridge-0.2.0");
  services_.timings.bridge = mewlark::testing::kQuickBridge;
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
    testing::StandInExtension extension(ide_bridge_dir(TerminalHostKind::VsCode) / "requests",
                                        c.bridge_focused ? "focused" : "not-found");
    answer_option_2(c.refusal);
    EXPECT_EQ(extension.answered, 1);
  }
}

}  // namespace
}  // namespace mewlark::terminal
