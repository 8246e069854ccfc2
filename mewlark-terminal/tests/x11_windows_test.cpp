// Window steps and the focus command against real xterms under a private X server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/x_windows.h"
#include "x11_support.h"

namespace mewlark::terminal {
namespace {

using testing::Child;
using testing::eventually;
using testing::xterm_with_title;

// Polls for up to five seconds, because the xterm starts and sets its title in its own time. On a
// timeout the result is empty, so callers assert it before they dereference it.
std::optional<WindowHandle> wait_for_title(const std::string& marker) {
  std::optional<WindowHandle> found;
  eventually([&] { return (found = platform::find_window_by_title_marker(marker)).has_value(); });
  return found;
}

// Two terminals: the agent's, whose title carries the session's stamp, and another one.
class TwoXterms : public ::testing::Test {
 protected:
  // The skip returns from here before an xterm is started, and gtest then leaves out the test body
  // too.
  void SetUp() override {
    MK_REQUIRE_X11();
    agent.emplace(xterm_with_title("claude [mk-abcdefgh] ~/src"));
    other.emplace(xterm_with_title("other shell"));
    // The marker is in capitals while the title has it in small letters, so the set-up passes only
    // if the lookup ignores case.
    window = wait_for_title("[MK-ABCDEFGH]");
    other_window = wait_for_title("other shell");
    ASSERT_TRUE(window);
    ASSERT_TRUE(other_window);
  }
  // Optional because a Child starts its process on construction and cannot be copied; emplace
  // builds it in place, and the fixture's end kills it.
  std::optional<Child> agent, other;
  std::optional<WindowHandle> window, other_window;
};

TEST_F(TwoXterms, XtermIsFoundByItsStampRaisedAndMadeActive) {
  auto& ws = platform::windows();
  EXPECT_EQ(ws.window_process_id(*window), static_cast<Pid>(agent->pid()));
  EXPECT_EQ(find_window_of_pid(static_cast<Pid>(agent->pid())), window);

  // The other window goes first, so that raising the stamped one is a real change of the active
  // window.
  ASSERT_TRUE(bring_hwnd_to_foreground(*other_window));
  EXPECT_EQ(ws.foreground_window(), other_window);
  ASSERT_TRUE(bring_hwnd_to_foreground(*window));
  EXPECT_EQ(ws.foreground_window(), window);
}

// Polls because the terminal may not have forked its shell yet. With several children the last one
// in the snapshot wins; with none the result is empty after five seconds.
std::optional<Pid> child_of(Pid parent) {
  std::optional<Pid> child;
  eventually([&] {
    for (const auto& e : platform::process_table().snapshot())
      if (e.parent_pid == parent) child = e.pid;
    return child.has_value();
  });
  return child;
}

TEST_F(TwoXterms, FocusTerminalRaisesTheStampedXtermOfTheSession) {
  const Pid xterm = static_cast<Pid>(agent->pid());
  auto shell = child_of(xterm);  // the shell inside the terminal stands in for the agent
  ASSERT_TRUE(shell);

  // The identity the hook messages of this session would record.
  TerminalIdentity identity;
  identity.pid_chain = ancestor_pid_chain(*shell);
  stamp_terminal_identity(identity, "abcdefgh-0000-4000-8000-000000000000",
                          read_terminal_context(nlohmann::json{{"hook_event_name", "SessionStart"}}));
  EXPECT_EQ(identity.host_kind, TerminalHostKind::Console);
  EXPECT_EQ(identity.host_pid, xterm);

  RouteServices services;
  // Captures the identity by reference and copies it on each call, so the host_pid changed further
  // down reaches the second focus_terminal without setting this up again.
  services.sessions = [&] {
    return std::vector<StoredSession>{{"abcdefgh-0000-4000-8000-000000000000", "claude", identity, 0}};
  };
  ASSERT_TRUE(bring_hwnd_to_foreground(*other_window));
  ASSERT_EQ(platform::windows().foreground_window(), other_window);
  EXPECT_EQ(focus_terminal("abcdefgh-0000-4000-8000-000000000000", services), xterm);
  EXPECT_EQ(platform::windows().foreground_window(), window);

  // A host without a window of its own: the console-title stamp finds the terminal of its chain.
  identity.host_pid = *shell;
  // Takes the focus away again, or the second check would pass on what the first call did.
  ASSERT_TRUE(bring_hwnd_to_foreground(*other_window));
  EXPECT_EQ(focus_terminal("abcdefgh-0000-4000-8000-000000000000", services), xterm);
  EXPECT_EQ(platform::windows().foreground_window(), window);
}

TEST(X11Windows, CloseAsksTheWindowAndAVanishedWindowFails) {
  MK_REQUIRE_X11();
  Child live(xterm_with_title("closing [mk-close001]"));
  auto live_window = wait_for_title("[mk-close001]");
  ASSERT_TRUE(live_window);
  EXPECT_EQ(close_window_by_hwnd(*live_window), 0u);
  // A child that exits here is also reaped and its pid cleared, so the destructor sends no signal
  // to a pid that may be reused.
  EXPECT_TRUE(live.exits_within(std::chrono::seconds(5)));  // xterm honours WM_DELETE_WINDOW

  Child doomed(xterm_with_title("doomed [mk-gone0001]"));
  auto doomed_window = wait_for_title("[mk-gone0001]");
  ASSERT_TRUE(doomed_window);
  doomed.kill();
  // kill() has reaped the process, but the X server drops its windows in its own time; closing at
  // once could still meet a live window.
  ASSERT_TRUE(eventually([&] { return !platform::windows().is_window(*doomed_window); }));
  auto closed = close_window_by_hwnd(*doomed_window);
  ASSERT_FALSE(closed);
  EXPECT_EQ(terminal_error_message(closed.error()), "the window no longer exists");
}

}  // namespace
}  // namespace mewlark::terminal
