// The window route: the session's own window found, raised and, where the platform shows tabs as
// elements, the tab named like the session selected.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "routes/routes.h"

namespace mewlark::terminal {
namespace {

using platform::FakeUiAutomation;
using testing::FakePlatform;
using testing::LogCapture;

class ChainFocus : public FakePlatform {
 protected:
  // The terminal window 5 shows a button and tab items with the given names; "stuck" tabs can be
  // neither selected nor invoked. Without this, the platform has no UI Automation at all.
  void tabs(std::vector<std::string> names) {
    std::vector<FakeUiAutomation::Node> nodes{FakeUiAutomation::other("a button")};
    for (auto& name : names) {
      auto tab = FakeUiAutomation::tab(name);
      tab.can_select = name.find("stuck") == std::string::npos;
      nodes.push_back(std::move(tab));
    }
    uia_.set_tree(5, std::move(nodes));
    scoped_uia_.emplace(uia_);
  }
  // The tab items selected.
  std::vector<std::string> selected() const {
    std::vector<std::string> out;
    for (const auto& call : uia_.calls)
      if (call.starts_with("select ")) out.push_back(call.substr(7));
    return out;
  }
  FakeUiAutomation uia_;
  std::optional<platform::ScopedUiAutomation> scoped_uia_;
};

TerminalIdentity chain_identity(std::vector<Pid> chain, std::optional<std::string> title = std::nullopt) {
  TerminalIdentity id;
  id.pid_chain = std::move(chain);
  id.console_title = std::move(title);
  return id;
}

class WindowRouteFocus : public ChainFocus {
 protected:
  // The agent (11) in a shell (12) in an xterm (13).
  void xterm_chain() {
    process(13, 1, "xterm");
    process(12, 13, "bash");
    process(11, 12, "claude");
  }
  RouteOutcome focus(TerminalIdentity id) { return make_window_route(resolve_session_place("s1", id), RouteTimings{})->focus(); }
};

TEST_F(WindowRouteFocus, NoWindowFailsWithTheSearchedPid) {
  EXPECT_EQ(focus(chain_identity({}, "x")).error(), "no visible window found for any ancestor of pid 0");
  xterm_chain();
  EXPECT_EQ(focus(chain_identity({11, 12, 13})).error(), "no visible window found for any ancestor of pid 11");
}

TEST_F(WindowRouteFocus, RaisesTheTerminalWindowAndSelectsTheMatchingTab) {
  LogCapture logs;
  xterm_chain();
  window(5, 13, "Terminal");
  tabs({"other", "", "my agent tab"});
  auto result = focus(chain_identity({11, 12, 13}, "  My Agent TAB "));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->pid, 13u);
  EXPECT_EQ(result->window, 5);
  EXPECT_EQ(windows_.foreground_window(), 5);
  EXPECT_EQ(selected(), (std::vector<std::string>{"my agent tab"}));
  EXPECT_EQ(logs.count("WT tab switch: matched"), 1u);
}

TEST_F(WindowRouteFocus, RaisesTheAgentsTerminalNeverAWindowAboveIt) {
  // An xterm (12) started from an editor's terminal (13): the editor's window is not the session's.
  process(13, 1, "code");
  process(12, 13, "xterm");
  process(11, 12, "claude");
  window(4, 13, "IDE");
  window(5, 12, "xterm");
  EXPECT_EQ(focus(chain_identity({11, 12, 13}))->pid, 12u);
  EXPECT_EQ(windows_.foreground_window(), 5);
  // Without a window of its own, the editor's is still not taken.
  windows_.destroy(5);
  EXPECT_FALSE(focus(chain_identity({11, 12, 13})));
  EXPECT_NE(windows_.foreground_window(), 4);
}

TEST_F(WindowRouteFocus, TabProblemsStillSucceedARefusedFocusFails) {
  xterm_chain();
  window(5, 13, "Terminal");
  EXPECT_EQ(focus(chain_identity({11, 12, 13}))->pid, 13u);
  EXPECT_EQ(focus(chain_identity({11, 12, 13}, " \t"))->pid, 13u);
  EXPECT_EQ(focus(chain_identity({11, 12, 13}, "title"))->pid, 13u);  // UI Automation unavailable here
  tabs({"stuck title", "nothing"});
  EXPECT_EQ(focus(chain_identity({11, 12, 13}, "title"))->pid, 13u);
  EXPECT_TRUE(selected().empty());

  // The window manager only marked the window: the focus did not happen.
  windows_.refuse_foreground(true);
  windows_.set_foreground(std::nullopt);
  EXPECT_EQ(focus(chain_identity({11, 12, 13}, "title")).error(), kNotActivated);
}

}  // namespace
}  // namespace mewlark::terminal
