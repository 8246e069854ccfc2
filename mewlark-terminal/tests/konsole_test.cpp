// The Konsole route against a scripted Konsole on the bus and a scripted process table: only the
// session's own tab is shown, typed into or ended, and every action that did not happen is an
// error.

#include "routes/routes.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/platform/konsole_bus_fake.h"
#include "mewlark/platform/native_windows.h"

namespace mewlark::terminal {
namespace {

using platform::FakeKonsoleBus;
using platform::Pid;

constexpr Pid kKonsole = 100;
constexpr Pid kShell = 200;      // the session's tab leader
constexpr Pid kAgent = 300;      // the agent, in front in its tab
constexpr Pid kBystander = 210;  // the shell of another tab
constexpr const char* kService = ":1.7";

// A window route that records what it was asked.
class RecordingRoute final : public TerminalRoute {
 public:
  explicit RecordingRoute(std::vector<std::string>& calls) : calls_(calls) {}
  std::string_view name() const override { return "window"; }
  RouteOutcome focus() override { return done("focus"); }
  RouteOutcome type(std::string_view text) override { return done("type " + std::string(text)); }
  RouteOutcome close() override { return done("close"); }

 private:
  RouteOutcome done(std::string call) {
    calls_.push_back(std::move(call));
    return RouteDone{42, std::nullopt};
  }
  std::vector<std::string>& calls_;
};

// A compositor whose windows are Konsole's, titled as Konsole titles them (the current tab's
// title), for a desktop where Konsole's windows have no X id.
class KonsoleCompositor final : public platform::NativeWindows {
 public:
  explicit KonsoleCompositor(FakeKonsoleBus& bus) : bus_(bus) {}
  std::vector<std::string> calls;
  platform::WindowRoute route() const override { return platform::WindowRoute::KWin; }
  std::expected<std::vector<platform::NativeWindow>, std::string> list() override {
    std::vector<platform::NativeWindow> out;
    for (const auto& [service, konsole] : bus_.instances)
      for (const auto& [id, window] : konsole.windows) {
        platform::NativeWindow w;
        w.id = "kwin-" + std::to_string(id);
        w.pid = konsole.owner;
        w.title = konsole.sessions.at(window.current).title + " — Konsole";
        out.push_back(std::move(w));
      }
    return out;
  }
  std::expected<void, std::string> activate(const platform::NativeWindow& window) override {
    calls.push_back("activate " + window.id);
    return {};
  }
  std::expected<void, std::string> close(const platform::NativeWindow& window) override {
    calls.push_back("close " + window.id);
    return {};
  }

 private:
  FakeKonsoleBus& bus_;
};

class KonsoleRouteTest : public testing::FakePlatform {
 protected:
  FakeKonsoleBus bus_;
  platform::ScopedKonsoleBus scoped_bus_{bus_};
  KonsoleCompositor compositor_{bus_};
  platform::ScopedNativeWindows scoped_compositor_{compositor_};
  std::vector<std::string> window_calls_;
  RouteTimings timings_;

  void SetUp() override {
    timings_.konsole = {.agent_end_wait = std::chrono::milliseconds(200),
                        .tab_close_wait = std::chrono::milliseconds(200),
                        .tab_switch_wait = std::chrono::milliseconds(100),
                        .title_wait = std::chrono::milliseconds(100),
                        .poll = std::chrono::milliseconds(5)};
    process(1, 0, "systemd");
    process(kKonsole, 1, "konsole");
    tab_shell(kShell, "/Sessions/2");
    tab_shell(kBystander, "/Sessions/1");
    process(kAgent, kShell, "claude").groups = platform::ProcessGroups{kAgent, kAgent};
    table_.row(kShell)->groups = platform::ProcessGroups{kShell, kAgent};
    // One window: the bystander's tab shown, the session's tab behind it.
    auto& konsole = bus_.instances[kService];
    konsole.owner = kKonsole;
    konsole.windows[1] = {.sessions = {1, 2}, .current = 1, .x11_window = 0x501};
    konsole.sessions[1] = {.process = kBystander, .title = "~ : bash"};
    konsole.sessions[2] = {.process = kShell, .foreground = kAgent, .title = "project : claude"};
    window(0x501, kKonsole, "~ : bash — Konsole");
    // Ending the agent (its group, or the agent alone) brings the shell back in front.
    signals_.on_signal = [this](Pid target, bool, platform::Signal) {
      if (target != kAgent) return;
      table_.remove(kAgent);
      in_front(kShell);
    };
  }

  // The program in front of the session's tab, as Konsole and the tab's terminal tell it: the
  // shell, the agent, or another program (started from the shell).
  void in_front(Pid group) {
    konsole().sessions[2].foreground = group == kShell ? 0 : group;
    table_.row(kShell)->groups->terminal_foreground_group = group;
    if (auto* agent = table_.row(kAgent)) agent->groups->terminal_foreground_group = group;
    if (group != kShell && group != kAgent && !table_.row(group))
      process(group, kShell, "vim").groups = platform::ProcessGroups{group, group};
  }

  // The state SetUp makes, afresh.
  void reset() {
    table_ = {};
    windows_ = {};
    bus_.instances.clear();
    bus_.calls.clear();
    bus_.on_shell_exit = nullptr;
    signals_.calls.clear();
    window_calls_.clear();
    compositor_.calls.clear();
    SetUp();
  }

  void tab_shell(Pid pid, std::string session_path) {
    auto& row = process(pid, kKonsole, "bash");
    row.groups = platform::ProcessGroups{pid, pid};
    row.environment = {{"KONSOLE_DBUS_SERVICE", kService}, {"KONSOLE_DBUS_WINDOW", "/Windows/1"},
                       {"KONSOLE_DBUS_SESSION", std::move(session_path)}};
  }

  FakeKonsoleBus::Instance& konsole() { return bus_.instances[kService]; }

  SessionPlace place(HostProgram program = HostProgram::Konsole) {
    SessionPlace p;
    p.session_id = "0123456789abcdef";
    p.host_program = program;
    p.host = kKonsole;
    p.host_exe = "konsole";
    p.tab_leader = kShell;
    p.agents = {kAgent};
    p.innermost = kAgent;
    p.members = {kAgent, kShell};
    return p;
  }

  std::unique_ptr<TerminalRoute> route(bool with_window_route = true) {
    return make_konsole_route(place(), timings_,
                              with_window_route ? std::make_unique<RecordingRoute>(window_calls_) : nullptr);
  }

  size_t calls_named(std::string_view method) const {
    size_t n = 0;
    for (const auto& call : bus_.calls) n += call.find(" " + std::string(method)) != std::string::npos;
    return n;
  }
};

TEST_F(KonsoleRouteTest, OnlyAKonsoleHostGetsTheRouteAndOnlyTheTabLeadersHandlesCount) {
  // An xterm started from a Konsole tab: its shell inherited Konsole's handles.
  EXPECT_EQ(make_konsole_route(place(HostProgram::Emulator), timings_, nullptr), nullptr);
  EXPECT_EQ(make_konsole_route(place(HostProgram::Tmux), timings_, nullptr), nullptr);
  EXPECT_TRUE(bus_.calls.empty());

  // The handles reached the agent from elsewhere, but the tab leader has none: the bus is never
  // asked, the window route acts, or the actions are refused.
  table_.row(kShell)->environment.clear();
  table_.row(kAgent)->environment = {{"KONSOLE_DBUS_SERVICE", kService}, {"KONSOLE_DBUS_SESSION", "/Sessions/2"}};
  ASSERT_TRUE(route()->type("1"));
  EXPECT_EQ(window_calls_, std::vector<std::string>{"type 1"});
  auto refused = route(false)->focus();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot be reached"), std::string::npos) << refused.error();
  EXPECT_TRUE(bus_.calls.empty());
  EXPECT_TRUE(konsole().sessions[2].typed.empty());
}

// The tab named by the handles must run the session's tab leader just before every action.
TEST_F(KonsoleRouteTest, EveryActionRefusesATabThatDoesNotRunTheSessionsShell) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tab runs another shell", [this] { konsole().sessions[2].process = 999; }, "not this session's shell"},
      {"tab's program ended, tab kept", [this] { konsole().sessions[2].process = 0; }, "has ended"},
      {"tab gone", [this] { konsole().sessions.erase(2); }, "tab is gone"},
      {"tab leader no longer Konsole's child", [this] { table_.row(kShell)->parent_pid = 1; }, "has ended"},
      {"tab leader gone", [this] { table_.remove(kShell); }, "has ended"},
      {"no window lists the tab", [this] { konsole().windows[1].sessions = {1}; }, "no Konsole window"},
      {"the name belongs to another process", [this] { konsole().owner = 555; }, "belongs to process 555"},
      {"the name belongs to another user", [this] { konsole().other_user = true; }, "another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.arrange();
    auto r = route();
    for (auto outcome : {r->focus(), r->type("1"), r->close()}) {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    }
    EXPECT_EQ(calls_named("sendText") + calls_named("setCurrentSession") + calls_named("setTitle"), 0u);
    EXPECT_TRUE(signals_.calls.empty());
    EXPECT_TRUE(windows_.calls.empty());
    EXPECT_TRUE(window_calls_.empty()) << "a Konsole that answers but does not prove the tab is no reason for the window route";
  }
}

TEST_F(KonsoleRouteTest, TypeGoesToTheSessionsTabOnlyWhileTheBystanderTabIsShown) {
  auto typed = route()->type("1");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(konsole().sessions[2].typed, "1");
  EXPECT_EQ(konsole().sessions[1].typed, "");
  EXPECT_EQ(konsole().windows[1].current, 1) << "typing needs no tab switch";
  EXPECT_TRUE(windows_.calls.empty());

  // The agent went to the background: its shell is in front and gets nothing.
  in_front(kShell);
  auto refused = route()->type("2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("in the background"), std::string::npos) << refused.error();
  // Another program in front of the tab (not one of the session's processes).
  in_front(777);
  refused = route()->type("2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("another program (process 777 (vim))"), std::string::npos) << refused.error();
  EXPECT_EQ(konsole().sessions[2].typed, "1");
}

TEST_F(KonsoleRouteTest, FocusShowsTheSessionsTabRaisesItsWindowAndPutsTheTitleBack) {
  auto focused = route()->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(konsole().windows[1].current, 2);
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 1281"});
  EXPECT_EQ(focused->window, platform::WindowHandle{0x501});
  EXPECT_EQ(konsole().sessions[2].title, "project : claude");
  EXPECT_EQ(konsole().sessions[1].title, "~ : bash");

  // Konsole took the request but kept showing the other tab: an error says so.
  konsole().windows[1].current = 1;
  konsole().windows[1].ignores_set_current = true;
  auto refused = route()->focus();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("did not show the session's tab"), std::string::npos) << refused.error();
  EXPECT_EQ(konsole().sessions[1].title, "~ : bash");
}

TEST_F(KonsoleRouteTest, FocusFindsTheSessionsWindowAmongSeveralOfOneProcess) {
  // Window 2 holds the session's tab (moved there), window 1 the bystander, window 3 a dead tab
  // whose shell was hung up; the handles still name /Windows/1.
  konsole().windows[1] = {.sessions = {1}, .current = 1, .x11_window = 0x501};
  konsole().windows[2] = {.sessions = {2}, .current = 2, .x11_window = 0x502};
  konsole().windows[3] = {.sessions = {3}, .current = 3, .x11_window = 0x503};
  konsole().sessions[3] = {.process = 0, .title = "~ : bash"};
  window(0x502, kKonsole, "project : claude — Konsole");
  window(0x503, kKonsole, "~ : bash — Konsole");

  auto focused = route()->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 1282"});

  // The same on a desktop where the windows have no X id: the compositor's window carrying the
  // tab's mark is the one.
  windows_.calls.clear();
  for (auto& [id, w] : konsole().windows) w.x11_window.reset();
  konsole().sessions[3].title = konsole().sessions[2].title;  // two windows titled alike
  focused = route()->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(compositor_.calls, std::vector<std::string>{"activate kwin-2"});
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_EQ(konsole().sessions[2].title, "project : claude");

  // An X id that is not that Konsole's window is not raised.
  compositor_.calls.clear();
  konsole().windows[2].x11_window = 0x999;
  window(0x999, 4242, "project : claude — Konsole");
  ASSERT_TRUE(route()->focus());
  EXPECT_TRUE(windows_.calls.empty());
  EXPECT_EQ(compositor_.calls, std::vector<std::string>{"activate kwin-2"});
}

TEST_F(KonsoleRouteTest, CloseEndsTheAgentThenLetsTheShellExitAndKeepsTheOtherTabs) {
  auto closed = route()->close();
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(signals_.calls, std::vector<std::string>{"term group 300"});
  EXPECT_EQ(konsole().sessions.count(2), 0u);
  EXPECT_EQ(konsole().windows[1].sessions, std::vector<int>{1});
  EXPECT_EQ(konsole().sessions[1].typed, "") << "the bystander tab gets nothing";

  // A session alone in its window: the window goes with it, and the route waits for that.
  reset();
  konsole().windows[1] = {.sessions = {1}, .current = 1, .x11_window = 0x501};
  konsole().windows[2] = {.sessions = {2}, .current = 2, .x11_window = 0x502};
  signals_.calls.clear();
  closed = route()->close();
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(konsole().windows.count(2), 0u);
  EXPECT_EQ(konsole().windows.count(1), 1u);

  // The session's window was Konsole's last: Konsole ends with it and leaves the bus.
  reset();
  bus_.on_shell_exit = [this](const std::string& service, int) {
    bus_.instances.erase(service);
    table_.remove(kAgent);
    table_.remove(kShell);
    table_.remove(kKonsole);
  };
  konsole().windows[1].sessions = {2};
  closed = route()->close();
  ASSERT_TRUE(closed) << closed.error();
}

// Claude started from the shell's start-up file shares the shell's process group: Konsole names
// the shell as the tab's foreground program, yet the agent reads what is typed. The agent alone
// is ended first (never the shell, whose tab would stay "crashed"), then ` exit` goes to the shell.
TEST_F(KonsoleRouteTest, CloseEndsAnAgentInItsShellsOwnGroupBeforeTheShellIsToldToExit) {
  table_.row(kAgent)->groups = platform::ProcessGroups{kShell, kShell};
  in_front(kShell);
  std::string typed_while_agent_ran = "none";
  signals_.on_signal = [this, &typed_while_agent_ran](Pid target, bool, platform::Signal) {
    typed_while_agent_ran = konsole().sessions[2].typed;
    if (target == kAgent) table_.remove(kAgent);
  };
  auto closed = route()->close();
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(signals_.calls, std::vector<std::string>{"term 300"});
  EXPECT_EQ(typed_while_agent_ran, "");
  EXPECT_EQ(konsole().sessions.count(2), 0u);
}

TEST_F(KonsoleRouteTest, CloseNeverReportsSuccessWhileTheTabOrItsWindowStays) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
    bool signalled;
  };
  const std::vector<Case> cases = {
      {"the agent ignores the request",
       [this] { signals_.on_signal = nullptr; }, "not back at its prompt", true},
      {"the shell does not exit (stopped jobs)",
       [this] { konsole().sessions[2].exits_on_exit = false; }, "did not exit", true},
      {"another program in front", [this] { in_front(777); }, "another program", false},
      {"the agent, in its shell's group, ignores the request",
       [this] {
         signals_.on_signal = nullptr;
         table_.row(kAgent)->groups = platform::ProcessGroups{kShell, kShell};
         in_front(kShell);
       },
       "not back at its prompt", true},
      {"the tab runs the agent itself, no shell",
       [this] { table_.row(kShell)->name = "claude"; }, "without a shell", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.arrange();
    auto closed = route()->close();
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().find(c.error), std::string::npos) << closed.error();
    EXPECT_EQ(!signals_.calls.empty(), c.signalled);
    EXPECT_EQ(konsole().sessions.count(2), 1u);
    if (std::string_view(c.error) != "did not exit") { EXPECT_EQ(konsole().sessions[2].typed, "") << "typed into the agent"; }
  }
}

TEST_F(KonsoleRouteTest, WithoutTheBusTheWindowRouteActsOrTheActionIsRefused) {
  bus_.instances.clear();  // Konsole is not on this bus (another bus, or stopped answering)
  auto r = route();
  ASSERT_TRUE(r->focus());
  ASSERT_TRUE(r->close());
  EXPECT_EQ(window_calls_, (std::vector<std::string>{"focus", "close"}));
  auto refused = route(false)->type("1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot be reached"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace mewlark::terminal
