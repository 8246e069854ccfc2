// The window evidence: which window is the session's, the mark written to its terminal, and the
// checks just before acting.

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "temp_dir.h"
#include "simulated_panes.h"
#include "window/evidence.h"

namespace mewlark::terminal {
namespace {

class SessionWindowEvidence : public testing::FakePlatform {
 protected:
  // A terminal server (400) whose tabs are shells; the session's agent (410) runs in tab 420.
  TerminalIdentity gnome_terminal(std::vector<Pid> other_tabs) {
    process(400, 1, "gnome-terminal-server");
    process(420, 400, "bash");
    process(410, 420, "claude");
    for (Pid tab : other_tabs) process(tab, 400, "bash");
    TerminalIdentity id;
    id.host_kind = TerminalHostKind::Console;
    id.host_pid = 400;
    id.pid_chain = {409, 410, 420, 400, 1};
    return id;
  }
};

TEST_F(SessionWindowEvidence, AManyWindowTerminalGivesTheRecordedWindow) {
  // A window left by a tab that ended still counts: two windows and two tabs do not say which
  // window shows which tab. The window the relay recorded does, whatever the titles say.
  struct Case {
    const char* name;
    std::vector<Pid> other_tabs;
    const char* title;  // of the session's window (6)
  };
  const Case cases[] = {
      {"two windows, two tabs", {430}, "Terminal"},
      {"another tab in one of the windows", {430, 440}, "Terminal"},
      {"the window's title carries the session's stamp", {430, 440}, "[mk-abcdef12] claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Pid pid : {400, 410, 420, 430, 440}) table_.remove(pid);
    for (WindowHandle w : {5, 6}) windows_.destroy(w);
    TerminalIdentity id = gnome_terminal(c.other_tabs);
    window(5, 400, "Terminal");
    window(6, 400, c.title);
    id.console_hwnd = 6;
    const SessionPlace place = resolve_session_place("abcdef123456", id);
    auto found = find_session_window(place, RouteTimings{});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->window, 6) << "never the first window of the process";
    EXPECT_EQ(found->evidence, WindowEvidence::ConsoleWindow);
    auto focused = focus_session_window(place, RouteTimings{});
    ASSERT_TRUE(focused) << focused.error();
    EXPECT_EQ(focused->window, 6);
    EXPECT_EQ(windows_.foreground_window(), 6);
  }
}

TEST_F(SessionWindowEvidence, TheMarkIsCleanStaysOnItsTerminalAndIsWrittenOnlyWhileItsWindowIsTheSessions) {
  // Two windows of one GNOME Terminal and nothing telling which shows the session: the mark
  // written to the session's tab (a real pseudo-terminal, reached through a path that may come to
  // name another terminal) tells. This terminal keeps no title stack, so the title it had is
  // written back, and that title holds a C1 control (CSI).
  testing::SimulatedPanes panes(testing::SimulatedPanes::WindowTitle::OfPaneShown, false);
  const size_t session = panes.add("Terminal\xC2\x9B" "2J");
  const size_t other = panes.add("other");
  mewlark::testing::TempDir scratch("mk-mark");
  const auto link = scratch.path() / "tty";
  std::filesystem::create_symlink(panes.device(session), link);
  TerminalIdentity id = gnome_terminal({});
  table_.row(420)->groups = platform::ProcessGroups{420, 410, link.string()};
  table_.row(410)->groups = platform::ProcessGroups{410, 410, link.string()};
  window(5, 400, "Terminal");
  windows_.add({.handle = 6, .pid = 400, .title_now = [&panes] { return panes.window_title(); }});
  // BEL would end the title early, and ESC c resets the whole terminal.
  const SessionPlace place = resolve_session_place("\x07\x1b" "cdefgh12", id);

  std::shared_ptr<TitleMark> mark;
  auto focused = focus_session_window(place, RouteTimings{}, std::nullopt, &mark);
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->window, 6);
  ASSERT_TRUE(mark);
  EXPECT_TRUE(panes.title(session).starts_with("[mk-cdefgh] ")) << panes.title(session);
  EXPECT_EQ(std::ranges::count(panes.written(session), '\x07'), 1) << "only the title's own end";
  EXPECT_EQ(panes.written(session).find("\x1b" "c"), std::string::npos);

  // The path now names another terminal: the title goes back on the one that shows the mark, and
  // without its control.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(panes.device(other), link);
  mark.reset();
  EXPECT_EQ(panes.written(other), "");
  EXPECT_EQ(panes.title(session), "Terminal2J");

  // The window stopped being the session's before the action was done: nothing more is written.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(panes.device(session), link);
  ASSERT_TRUE(focus_session_window(place, RouteTimings{}, std::nullopt, &mark));
  ASSERT_TRUE(mark);
  const std::string written = panes.written(session);
  windows_.destroy(6);
  window(6, 77, "another program");
  mark.reset();
  EXPECT_EQ(panes.written(session), written);
}

TEST_F(SessionWindowEvidence, AWindowThatStoppedBeingTheSessionsIsNotActedOn) {
  TerminalIdentity id = gnome_terminal({});
  window(5, 400, "Terminal");
  const SessionPlace place = resolve_session_place("s", id);
  auto found = find_session_window(place, RouteTimings{});
  ASSERT_TRUE(found);
  EXPECT_TRUE(still_session_window(place, *found));
  // The id is reused by a window of another program before the action.
  windows_.destroy(5);
  window(5, 77, "other");
  EXPECT_FALSE(still_session_window(place, *found));
}

}  // namespace
}  // namespace mewlark::terminal
