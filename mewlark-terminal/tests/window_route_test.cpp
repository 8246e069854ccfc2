#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/terminal/chain_focus.h"
#include "routes/routes.h"

namespace mewlark::terminal {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

class ChainFocus : public FakePlatform {
 protected:
  // Tab items with the given names; selecting records the name (or fails for "stuck" tabs).
  TabElementSource tabs(std::vector<std::string> names) {
    return [this, names](WindowHandle) -> std::expected<std::vector<TabElement>, std::string> {
      std::vector<TabElement> out;
      out.push_back({.control_type = 50000, .name = "a button"});
      for (const auto& name : names) {
        TabElement tab{.control_type = kTabItemControlType, .name = name};
        if (name.find("stuck") == std::string::npos) tab.select = [this, name] { selected.push_back(name); return true; };
        out.push_back(std::move(tab));
      }
      return out;
    };
  }
  std::vector<std::string> selected;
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
  RouteOutcome focus(TerminalIdentity id, TabElementSource elements = platform_tab_elements()) {
    FocusRoutes routes;
    routes.tab_elements = std::move(elements);
    return make_window_route(resolve_session_place("s1", id), routes)->focus();
  }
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
  auto result = focus(chain_identity({11, 12, 13}, "  My Agent TAB "), tabs({"other", "", "my agent tab"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->pid, 13u);
  EXPECT_EQ(result->window, 5);
  EXPECT_EQ(windows_.foreground_window(), 5);
  EXPECT_EQ(selected, (std::vector<std::string>{"my agent tab"}));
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
  EXPECT_EQ(focus(chain_identity({11, 12, 13}, "title"), tabs({"stuck title", "nothing"}))->pid, 13u);
  EXPECT_TRUE(selected.empty());

  // The window manager only marked the window: the focus did not happen.
  windows_.refuse_foreground(true);
  windows_.set_foreground(std::nullopt);
  EXPECT_EQ(focus(chain_identity({11, 12, 13}, "title")).error(), kNotActivated);
}

TEST(TabNameMatch, BothWaysFromFourBytes) {
  EXPECT_TRUE(wt_tab_name_matches(" ABC ", "abc"));
  EXPECT_TRUE(wt_tab_name_matches("xabcx", "abc"));
  EXPECT_FALSE(wt_tab_name_matches("ab", "abc"));     // needle of 3 bytes: no reverse match
  EXPECT_TRUE(wt_tab_name_matches("bcd", "abcd"));    // from 4 bytes on the needle may hold the name
  EXPECT_FALSE(wt_tab_name_matches("   ", "abcd"));
  EXPECT_TRUE(wt_tab_name_matches("ÄGENT", "ägent"));
}

}  // namespace
}  // namespace mewlark::terminal
