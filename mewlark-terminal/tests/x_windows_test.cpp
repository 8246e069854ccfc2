// The top-level window steps over a scripted window list.

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

using XWindows = FakePlatform;

// Windows 1 to 3 each fail one condition: hidden, untitled, owned by another process. Both 4 and 5
// qualify, and the earlier one is expected. Process 52 owns no window, so its search is empty.
TEST_F(XWindows, OnlyVisibleTitledWindowsOfThePidCount) {
  window(1, 50, "hidden", false);
  window(2, 50, "");
  window(3, 51, "other");
  window(4, 50, "mine");
  window(5, 50, "mine too");
  EXPECT_EQ(find_window_of_pid(50), 4);
  EXPECT_FALSE(find_window_of_pid(52));
}

// Both steps must notice the missing window before they act: each logs one warning with the
// handle, and the backend's call list stays empty.
TEST_F(XWindows, StaleHandlesFailAfterAWarning) {
  LogCapture logs;
  window(7, 1, "gone");
  windows_.destroy(7);
  const TerminalError stale = TerminalError::refused("the window no longer exists");
  EXPECT_EQ(bring_hwnd_to_foreground(7).error(), stale);
  EXPECT_EQ(close_window_by_hwnd(7).error(), stale);
  EXPECT_EQ(terminal_error_message(stale), "the window no longer exists");
  EXPECT_EQ(logs.count("WARN"), 2u);
  EXPECT_EQ(logs.count("hwnd_int=7"), 2u);
  EXPECT_TRUE(windows_.calls.empty());
}

// The window is minimised and also not visible, which must not keep it from being restored. The
// exact list checks the order as well: restore, then activate.
TEST_F(XWindows, AMinimisedWindowIsRestoredBeforeItIsRaised) {
  windows_.add({.handle = 1, .pid = 5, .title = "t", .visible = false, .minimized = true});
  ASSERT_TRUE(bring_hwnd_to_foreground(1));
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"restore 1", "activate 1"}));
  EXPECT_EQ(windows_.foreground_window(), 1);
}

// The call still succeeds when the system refuses the foreground, so a caller that needs the
// window active has to check that itself.
TEST_F(XWindows, ARefusedForegroundWhilePreparingIsOnlyAWarning) {
  LogCapture logs;
  window(1, 5, "t");
  windows_.refuse_foreground(true);
  // Preparing a step that checks the active window itself: only a warning.
  EXPECT_TRUE(bring_hwnd_to_foreground(1));
  EXPECT_EQ(logs.count("SetForegroundWindow refused while preparing terminal focus"), 1u);
}

// The value 0 means that the request was delivered, not that the window has gone. Only a request
// that cannot be delivered, as for window 2, is an error.
TEST_F(XWindows, CloseIsARequestThatDoesNotWait) {
  LogCapture logs;
  window(1, 5, "t");
  windows_.add({.handle = 2, .pid = 6, .title = "stubborn", .accepts_close = false});
  EXPECT_EQ(close_window_by_hwnd(1), 0u);
  EXPECT_TRUE(windows_.is_window(1));  // still there: its owner decides
  EXPECT_EQ(logs.count("posted WM_CLOSE to terminal window"), 1u);
  auto refused = close_window_by_hwnd(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(terminal_error_message(refused.error()), "the window could not be asked to close");
  EXPECT_EQ(logs.count("close_window_by_hwnd: PostMessageW(WM_CLOSE) failed"), 1u);
}

// Eight threads search the same list 2000 times each, and process 3, for instance, must get handle
// 30 every time. A search target kept in shared state would let one thread's answer reach another.
// The threads only count mismatches, and the total is checked after all have joined.
TEST_F(XWindows, OverlappingSearchesKeepTheirOwnTargets) {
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
