// GNOME Terminal's route against a scripted server and real pseudo-terminals for its tabs: the jump
// shows the session's own tab and says so only once the server and the window show it, or fails
// in words.

#include "routes/routes.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/platform/gnome_terminal_bus_fake.h"
#include "simulated_panes.h"

namespace mewlark::terminal {
namespace {

using platform::FakeGnomeTerminalBus;
using platform::Pid;

constexpr Pid kServer = 400;
constexpr Pid kShell = 420;      // the session's tab leader
constexpr Pid kAgent = 410;
constexpr Pid kBystander = 430;  // the shell of the tab in front
constexpr platform::WindowHandle kWindow = 0x600;
// A unique name on D-Bus. The session shell's environment carries it, and the fake keeps its
// server under the same key.
constexpr const char* kService = ":1.9";
constexpr const char* kScreen = "/org/gnome/Terminal/screen/2145f10e_c1ef_4db5_a6ce_81adb927cd34";
constexpr const char* kOtherScreen = "/org/gnome/Terminal/screen/9b1d0a2e_0000_4db5_a6ce_81adb927cd34";

// One terminal server with one window and two tabs: index 0 is the bystander's, in front, and
// index 1 the session's. Tab titles and the window's title are read from the simulated panes at
// the moment they are asked for, so a mark written into a pane appears in the tab list, and in the
// window's title once that tab is shown.
class GnomeTerminalRouteTest : public testing::FakePlatform {
 public:
  FakeGnomeTerminalBus bus_;
  // Built from bus_, so bus_ has to stay declared above it. Assigning a fresh fake to bus_ keeps
  // the same object, so this scope needs no renewal.
  platform::ScopedGnomeTerminalBus scoped_bus_{bus_};
  testing::SimulatedPanes panes_;
  size_t bystander_pane_ = 0;
  size_t session_pane_ = 0;
  RouteServices services_;

  void SetUp() override {
    // Two waits are cut to 300 ms because some tests let them run out: a title that never shows
    // the mark, a tab that is never shown.
    services_.timings.title_mark.shown_wait = std::chrono::milliseconds(300);
    services_.timings.gnome_terminal.tab_shown_wait = std::chrono::milliseconds(300);
    bystander_pane_ = panes_.add("~ : bash");
    session_pane_ = panes_.add("claude");
    process(kServer, 1, "gnome-terminal-server");
    process(kBystander, kServer, "bash");
    auto& shell = process(kShell, kServer, "bash");
    // Only the shell, the tab's leader, gets the two variables. The agent's row has none, so the
    // route has to find the tab through the shell.
    shell.environment = {{"GNOME_TERMINAL_SERVICE", kService}, {"GNOME_TERMINAL_SCREEN", kScreen}};
    // Shell and agent sit on the same terminal device, and both rows give the agent as the group
    // in the foreground, as when a shell has started it as a job.
    shell.groups = platform::ProcessGroups{kShell, kAgent, panes_.device(session_pane_)};
    process(kAgent, kShell, "claude").groups = platform::ProcessGroups{kAgent, kAgent, panes_.device(session_pane_)};
    // One window, the bystander's tab in front; its title is the shown tab's.
    auto& server = bus_.servers[kService];
    server.owner = kServer;
    FakeGnomeTerminalBus::Window tabs;
    tabs.tabs = {{kOtherScreen, [this] { return panes_.title(bystander_pane_); }, ""},
                 {kScreen, [this] { return panes_.title(session_pane_); }, ""}};
    server.windows.push_back(std::move(tabs));
    // The title follows the shown index: 0 gives the bystander's title, 1 the session's. The
    // window can therefore be checked after a showTab, besides the server's own answer.
    windows_.add({.handle = kWindow, .pid = kServer, .title_now = [this] {
                    const auto& w = bus_.servers[kService].windows.at(0);
                    return w.tabs.at(w.shown).title();
                  }});
    window(0x700, 77, "another program");
    windows_.activate_window(0x700);
  }
  void clear_tab_names() { table_.row(kShell)->environment.clear(); }
  // The chain starts at 409, which has no row in the table, so the lookup has to get past a
  // process that is gone. The mark is made from the first eight characters of the session id:
  // abcdef123456 gives [mk-abcdef12].
  SessionPlace place() {
    TerminalIdentity id;
    id.host_kind = TerminalHostKind::Console;
    id.host_pid = kServer;
    id.pid_chain = {409, kAgent, kShell, kServer, 1};
    return resolve_session_place("abcdef123456", id);
  }
  FakeGnomeTerminalBus::Window& shown_window() { return bus_.servers[kService].windows.at(0); }
};

TEST_F(GnomeTerminalRouteTest, FocusShowsTheSessionsTabBehindAnotherAndProvesIt) {
  auto route = choose_route(place(), services_);
  ASSERT_EQ(route->name(), "gnome-terminal");
  auto focused = route->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->pid, kServer);
  EXPECT_EQ(focused->window, kWindow);
  EXPECT_EQ(shown_window().shown, 1u) << "the session's tab is the one shown";
  EXPECT_EQ(windows_.foreground_window(), kWindow);
  EXPECT_NE(std::ranges::find(bus_.calls, std::string(kService) + " showTab 0 1"), bus_.calls.end());
  EXPECT_NE(std::ranges::find(bus_.calls, std::string(kService) + " connect 400"), bus_.calls.end());
  EXPECT_NE(panes_.title(session_pane_).find("[mk-abcdef12]"), std::string::npos) << "marked while the route acts";
  EXPECT_EQ(panes_.title(bystander_pane_), "~ : bash") << "nothing written to the other tab";
  // The title is restored when the route is destroyed, so the check for the mark has to come
  // before this and the check for the old title after it.
  route.reset();
  EXPECT_EQ(panes_.title(session_pane_), "claude") << "the tab's own title comes back";
}

TEST_F(GnomeTerminalRouteTest, ATabAloneInItsWindowIsToldByTheWindowsTitle) {
  // The bystander's tab in a window of its own first; the session's window shows no tab titles.
  auto& server = bus_.servers[kService];
  FakeGnomeTerminalBus::Window first;
  first.tabs = {std::move(server.windows[0].tabs[0])};
  server.windows[0].tabs.erase(server.windows[0].tabs.begin());
  // The session's window moves to index 1, and its tab is now index 0 there. The reference to the
  // server stays valid, since only its list of windows changes.
  server.windows.insert(server.windows.begin(), std::move(first));
  windows_.add({.handle = 0x5FF, .pid = kServer, .title_now = [this] { return panes_.title(bystander_pane_); }});
  // This window read its title from windows.at(0), which is the bystander's now, so it is replaced
  // by one that reads the session's pane directly.
  windows_.destroy(kWindow);
  windows_.add({.handle = kWindow, .pid = kServer, .title_now = [this] { return panes_.title(session_pane_); }});
  auto focused = choose_route(place(), services_)->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->window, kWindow) << "never the first window of the server";
  EXPECT_EQ(windows_.foreground_window(), kWindow);
  for (const auto& call : bus_.calls) EXPECT_EQ(call.find("showTab"), std::string::npos) << "nothing to switch";
}

TEST_F(GnomeTerminalRouteTest, AJumpThatCannotBeProvenFailsInWords) {
  struct Case {
    const char* name;
    std::function<void(GnomeTerminalRouteTest&)> arrange;
    const char* error;  // a part of the text for the card
    bool raised;        // the window came forward all the same
  };
  // In the first four cases the window is not raised and the text ends in "nothing was done". In
  // the last two the server cannot be asked about the tab, so the window is raised anyway and the
  // text says that the tab was not reached.
  const Case cases[] = {
      {"the server selects the tab in name only",
       [](GnomeTerminalRouteTest& t) { t.shown_window().ignores_show = true; },
       "GNOME Terminal did not show the session's tab: another tab stays in front in its window; nothing was done",
       false},
      {"the tab has closed in the server",
       [](GnomeTerminalRouteTest& t) { t.shown_window().tabs.at(1).screen = kOtherScreen; },
       "the session's GNOME Terminal tab has closed; nothing was done", false},
      {"the tab's title never shows the mark",
       [](GnomeTerminalRouteTest& t) { t.shown_window().tabs.at(1).title = nullptr; },
       "GNOME Terminal lists no tab under the session's mark; nothing was done", false},
      {"the name belongs to another process",
       [](GnomeTerminalRouteTest& t) { t.bus_.servers[kService].owner = 77; },
       ":1.9 belongs to process 77, not to GNOME Terminal 400; nothing was done", false},
      {"the server cannot be asked and its window shows another tab",
       [](GnomeTerminalRouteTest& t) { t.bus_.servers[kService].no_accessibility = true; },
       "GNOME Terminal's window was brought forward, but it cannot be asked to show the session's tab (GNOME "
       "Terminal offers no accessibility tree), and it does not show it",
       true},
      {"the tab carries no tab name of GNOME Terminal",
       [](GnomeTerminalRouteTest& t) { t.clear_tab_names(); },
       "cannot be asked to show the session's tab (its tab carries no tab name of GNOME Terminal)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the starting state again, so the fixture is rebuilt by hand. gtest calls
    // TearDown and SetUp around the whole test as well, so both have to bear repeating. The panes
    // are not reset: SetUp adds two more and moves the indexes to them.
    TearDown();
    bus_ = FakeGnomeTerminalBus{};
    for (Pid pid : {kServer, kShell, kAgent, kBystander}) table_.remove(pid);
    windows_.destroy(kWindow);
    windows_.destroy(0x700);
    SetUp();
    c.arrange(*this);
    auto route = choose_route(place(), services_);
    auto focused = route->focus();
    ASSERT_FALSE(focused);
    EXPECT_NE(focused.error().find(c.error), std::string::npos) << focused.error();
    EXPECT_EQ(windows_.foreground_window() == kWindow, c.raised);
    EXPECT_EQ(shown_window().shown, 0u) << "the other tab stays in front";
  }
}

TEST_F(GnomeTerminalRouteTest, WithoutTheServerTheJumpCountsWhenTheWindowShowsTheSessionsTab) {
  bus_.servers[kService].no_accessibility = true;
  // The session's tab is already in front.
  shown_window().shown = 1;
  auto focused = choose_route(place(), services_)->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(windows_.foreground_window(), kWindow);
  // A server that runs the session's tab alone needs no mark.
  shown_window().shown = 0;
  // Erasing the bystander's tab moves the session's to index 0, which is why the shown index was
  // set back to 0.
  shown_window().tabs.erase(shown_window().tabs.begin());
  table_.remove(kBystander);
  panes_.show(session_pane_);
  windows_.activate_window(0x700);
  // The first jump may have written to this pane, so the second is measured against what stands
  // there by now.
  const std::string before = panes_.written(session_pane_);
  focused = choose_route(place(), services_)->focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(windows_.foreground_window(), kWindow);
  EXPECT_EQ(panes_.written(session_pane_), before) << "nothing written to a terminal whose window shows it alone";
}

TEST_F(GnomeTerminalRouteTest, OnlyTheTabLeadersOwnNamesCountAndOnlyUnderGnomeTerminal) {
  // The agent carries names of another GNOME Terminal (started from one): the tab leader's count.
  table_.row(kAgent)->environment = {{"GNOME_TERMINAL_SERVICE", ":1.77"}, {"GNOME_TERMINAL_SCREEN", kOtherScreen}};
  ASSERT_TRUE(choose_route(place(), services_)->focus());
  for (const auto& call : bus_.calls) EXPECT_EQ(call.find(":1.77"), std::string::npos) << call;

  // An xterm started from a GNOME Terminal tab inherits its names: its sessions are not GNOME
  // Terminal's.
  process(500, kShell, "xterm");
  auto& inner = process(510, 500, "bash");
  inner.environment = table_.row(kShell)->environment;
  process(520, 510, "claude");
  TerminalIdentity id;
  // The xterm at 500 comes before the GNOME Terminal server in the chain, so it is the terminal
  // this session runs in, although shell 510 carries the service and screen names of a real tab.
  id.pid_chain = {519, 520, 510, 500, kShell, kServer, 1};
  bus_.calls.clear();
  auto route = choose_route(resolve_session_place("s-xterm", id), services_);
  EXPECT_EQ(route->name(), "window");
  EXPECT_TRUE(bus_.calls.empty());
}

}  // namespace
}  // namespace mewlark::terminal
