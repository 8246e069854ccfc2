#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

using WindowOps = FakePlatform;

TEST_F(WindowOps, OnlyVisibleTitledWindowsOfThePidCount) {
  window(1, 50, "hidden", false);
  window(2, 50, "");
  window(3, 51, "other");
  window(4, 50, "mine");
  window(5, 50, "mine too");
  EXPECT_EQ(find_window_of_pid(50), 4);
  EXPECT_FALSE(find_window_of_pid(52));

  Pid pids[] = {52, 51, 50};
  auto owned = find_window_of_pids(pids);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->window, 3);
  EXPECT_EQ(owned->pid, 51u);
  EXPECT_FALSE(find_window_of_pids({}));
}

// A chain runs from the agent outwards (agent, shell, terminal, IDE or session manager): the
// nearest process with a usable window wins whatever the stacking order, and among one process's
// windows the first enumerated.
TEST_F(WindowOps, ChainSearchPrefersTheNearestProcess) {
  struct Win {
    WindowHandle handle;
    Pid pid;
    std::string title;
    bool visible = true;
  };
  struct Case {
    std::string name;
    std::vector<Win> windows;  // in enumeration order
    std::optional<std::pair<WindowHandle, Pid>> found;
  };
  const std::vector<Pid> chain = {10, 11, 12, 13};  // agent, shell, terminal, IDE
  const std::vector<Case> cases = {
      {"ancestor enumerated first", {{1, 13, "IDE"}, {2, 12, "xterm"}}, {{2, 12}}},
      {"agent's own window last", {{1, 13, "IDE"}, {2, 12, "xterm"}, {3, 10, "agent"}}, {{3, 10}}},
      {"nearer windows hidden or untitled", {{1, 12, "xterm", false}, {2, 11, ""}, {3, 13, "IDE"}}, {{3, 13}}},
      {"two windows of the nearest", {{1, 13, "IDE"}, {2, 12, "first"}, {3, 12, "second"}}, {{2, 12}}},
      {"strangers only", {{1, 99, "other"}, {2, 98, "another"}}, std::nullopt},
  };
  // Each case gets its own pids and handles, so the windows of earlier cases never qualify.
  Pid offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offset += 1000;
    for (const auto& w : c.windows) window(w.handle + offset, w.pid + offset, w.title, w.visible);
    std::vector<Pid> pids;
    for (Pid pid : chain) pids.push_back(pid + offset);
    auto owned = find_window_of_pids(pids);
    ASSERT_EQ(owned.has_value(), c.found.has_value());
    if (!owned) continue;
    EXPECT_EQ(owned->window, c.found->first + offset);
    EXPECT_EQ(owned->pid, c.found->second + offset);
  }
}

TEST_F(WindowOps, NoWindowForAPidFailsWithItsText) {
  LogCapture logs;
  window(1, 50, "hidden", false);
  auto focused = focus_host_window(50);
  ASSERT_FALSE(focused);
  EXPECT_EQ(terminal_error_message(focused.error()), "no visible window found for any ancestor of pid 50");
  auto closed = close_host_window(50);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TerminalError::no_visible_window(50));
  EXPECT_EQ(logs.count("no visible top-level window owned by host pid; cannot focus"), 1u);
  EXPECT_EQ(logs.count("no visible top-level window owned by host pid; cannot close"), 1u);
}

TEST_F(WindowOps, TitleMarkerIgnoresCaseAndPosition) {
  window(1, 1, "[mk-abcdefgh]", false);
  window(2, 2, "claude — ÄGENT [MK-ABCDEFGH] ~/src");
  EXPECT_EQ(find_window_by_title_marker("[mk-abcdefgh]"), 2);
  EXPECT_EQ(find_window_by_title_marker("ägent"), 2);
  EXPECT_FALSE(find_window_by_title_marker(""));
  EXPECT_FALSE(find_window_by_title_marker("[mk-zzzzzzzz]"));
}

TEST_F(WindowOps, StaleHandlesFailAfterAWarning) {
  LogCapture logs;
  window(7, 1, "gone");
  windows_.destroy(7);
  const TerminalError stale = TerminalError::refused("the window no longer exists");
  EXPECT_EQ(bring_hwnd_to_foreground(7).error(), stale);
  EXPECT_EQ(focus_window_by_hwnd(7).error(), stale);
  EXPECT_EQ(close_window_by_hwnd(7).error(), stale);
  EXPECT_EQ(terminal_error_message(stale), "the window no longer exists");
  EXPECT_EQ(logs.count("WARN"), 3u);
  EXPECT_EQ(logs.count("hwnd_int=7"), 3u);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(WindowOps, MinimisedIsRestoredHiddenIsShownOnlyByHandleFocus) {
  windows_.add({.handle = 1, .pid = 5, .title = "t", .visible = false, .minimized = true});
  ASSERT_TRUE(bring_hwnd_to_foreground(1));
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"restore 1", "activate 1"}));
  windows_.calls.clear();
  EXPECT_EQ(focus_window_by_hwnd(1), 0u);
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"show 1", "activate 1"}));
  EXPECT_EQ(windows_.foreground_window(), 1);
}

TEST_F(WindowOps, RefusedForegroundIsAFailedFocus) {
  LogCapture logs;
  window(1, 5, "t");
  windows_.refuse_foreground(true);
  // Preparing a step that checks the active window itself: only a warning.
  EXPECT_TRUE(bring_hwnd_to_foreground(1));
  EXPECT_EQ(logs.count("SetForegroundWindow refused while preparing terminal focus"), 1u);
  // A focus the window manager refused (it may have marked the window urgent) did not happen.
  EXPECT_EQ(terminal_error_message(focus_host_window(5).error()), kNotActivated);
  EXPECT_EQ(terminal_error_message(focus_window_by_hwnd(1).error()), kNotActivated);
  EXPECT_EQ(logs.count("focused host window (window-level only)"), 0u);
}

TEST_F(WindowOps, CloseIsARequestThatDoesNotWait) {
  LogCapture logs;
  window(1, 5, "t");
  windows_.add({.handle = 2, .pid = 6, .title = "stubborn", .accepts_close = false});
  EXPECT_EQ(close_window_by_hwnd(1), 0u);
  EXPECT_TRUE(windows_.is_window(1));  // still there: its owner decides
  EXPECT_EQ(close_host_window(5), 5u);
  EXPECT_EQ(logs.count("closed host window by pid"), 1u);
  auto refused = close_host_window(6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(terminal_error_message(refused.error()), "the window could not be asked to close");
  EXPECT_EQ(logs.count("close_window_by_hwnd: PostMessageW(WM_CLOSE) failed"), 1u);
}

TEST_F(WindowOps, TreeSearchIsBreadthFirstToDepthFour) {
  LogCapture logs;
  // 100 -> 101 -> 102 -> 103 -> 104 -> 105 (depth 5), and a cycle 106 <-> 107 under 100.
  process(100, 1, "cmd.exe");
  for (Pid pid = 101; pid <= 105; ++pid) process(pid, pid - 1, "p.exe");
  process(106, 107, "a.exe");
  process(107, 106, "b.exe");
  table_.row(107)->parent_pid = 100;
  window(9, 105, "deep");
  auto deep = focus_descendant_window(100);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), TerminalError::no_visible_window(100));
  EXPECT_EQ(logs.count("no visible window in descendant tree"), 1u);
  // One try per pid: the root, 101..104, 107 and 106 (not 105).
  EXPECT_EQ(logs.count("no visible top-level window owned by host pid; cannot focus"), 7u);
  EXPECT_EQ(logs.count("host_pid=105"), 0u);

  window(8, 104, "depth four");
  auto found = close_descendant_window(100);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 104u);
  EXPECT_EQ(logs.count("closed descendant window (conhost-style: shell + child conhost)"), 1u);
  EXPECT_EQ(logs.count("visible_pid=104 depth=4"), 1u);

  window(7, 100, "root");
  EXPECT_EQ(focus_descendant_window(100), 100u);
}

TEST_F(WindowOps, FailedSnapshotFailsWithoutALogRecord) {
  LogCapture logs;
  EXPECT_EQ(close_descendant_window(3).error(), TerminalError::no_visible_window(3));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(WindowOps, OverlappingSearchesKeepTheirOwnTargets) {
  for (Pid pid = 1; pid <= 8; ++pid) window(pid * 10, pid, "w" + std::to_string(pid));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (Pid pid = 1; pid <= 8; ++pid) {
    threads.emplace_back([pid, &wrong] {
      for (int i = 0; i < 2000; ++i)
        if (find_window_of_pid(pid) != static_cast<WindowHandle>(pid * 10)) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mewlark::terminal
