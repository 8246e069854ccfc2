/*
 * Finds a session's window through its chain of process ids, raises it, and then selects the tab
 * whose name matches the console title. Tests put windows into a fake window manager, call
 * focus_chain_window, and read back the foreground window, the selected tabs and the log lines.
 * The tab step is best effort: when it goes wrong the call still succeeds, while a refused
 * foreground makes it fail. The last test covers the name comparison alone.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/terminal/chain_focus.h"

namespace mewlark::terminal {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

class ChainFocus : public FakePlatform {
 protected:
  // Tab items with the given names; selecting records the name (or fails for "stuck" tabs).
  TabElementSource tabs(std::vector<std::string> names) {
    // The names are copied into the closure, but selections are recorded through the fixture, so
    // the source must not outlive it.
    return [this, names](WindowHandle) -> std::expected<std::vector<TabElement>, std::string> {
      std::vector<TabElement> out;
      out.push_back({.control_type = 50000, .name = "a button"});
      for (const auto& name : names) {
        TabElement tab{.control_type = kTabItemControlType, .name = name};
        // A "stuck" tab keeps an empty select, so it can match by name and still not be
        // selectable.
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

TEST_F(ChainFocus, EmptyChainFailsWithPidZero) {
  auto result = focus_chain_window(chain_identity({}, "x"), "s1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no visible window found for any ancestor of pid 0");
  // With no window for 12 or 13, the error names the first pid of the chain.
  EXPECT_EQ(focus_chain_window(chain_identity({12, 13}), "s1").error(), "no visible window found for any ancestor of pid 12");
}

TEST_F(ChainFocus, RaisesTheChainWindowAndSelectsTheMatchingTab) {
  LogCapture logs;
  window(5, 13, "Terminal");
  auto result = focus_chain_window(chain_identity({11, 12, 13}, "  My Agent TAB "), "s1", tabs({"other", "", "my agent tab"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->pid, 13u);
  EXPECT_EQ(result->window, 5);
  EXPECT_EQ(windows_.foreground_window(), 5);
  EXPECT_EQ(selected, (std::vector<std::string>{"my agent tab"}));
  EXPECT_EQ(logs.count("wt tab seen: <empty name>"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: matched"), 1u);
  // The button counts too: one button plus the three tabs "other", "" and "my agent tab" make 4.
  EXPECT_EQ(logs.count("descendant_count=4"), 1u);
}

TEST_F(ChainFocus, RaisesTheAgentsTerminalNotAnAncestorsWindow) {
  // The farther ancestor's window is created first, so creation order cannot be what makes pid 12
  // win over 13.
  window(4, 13, "IDE");
  window(5, 12, "xterm");
  EXPECT_EQ(focus_chain_window(chain_identity({11, 12, 13}), "s1")->pid, 12u);
  EXPECT_EQ(windows_.foreground_window(), 5);
}

TEST_F(ChainFocus, TabProblemsStillSucceedARefusedFocusFails) {
  LogCapture logs;
  window(5, 13, "Terminal");
  EXPECT_EQ(focus_chain_window(chain_identity({13}), "s1")->pid, 13u);
  EXPECT_EQ(focus_chain_window(chain_identity({13}, " \t"), "s1")->pid, 13u);
  EXPECT_EQ(focus_chain_window(chain_identity({13}, "title"), "s1")->pid, 13u);  // UI Automation unavailable here
  // "stuck title" contains "title" but has no select, so it ends in the same "no matching tab" log
  // line as a plain mismatch.
  EXPECT_EQ(focus_chain_window(chain_identity({13}, "title"), "s1", tabs({"stuck title", "nothing"}))->pid, 13u);
  EXPECT_EQ(logs.count("WT tab switch: skipped — no console_title recorded"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: skipped — console_title for this session is empty/whitespace"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: UIA call failed error=UI Automation unavailable"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: no matching tab"), 1u);
  EXPECT_TRUE(selected.empty());

  // The window manager only marked the window: the focus did not happen.
  windows_.refuse_foreground(true);
  // The calls above brought window 5 to the front; clearing that keeps the old state from passing
  // for a successful activation.
  windows_.set_foreground(std::nullopt);
  EXPECT_EQ(focus_chain_window(chain_identity({13}, "title"), "s1").error(), kNotActivated);
}

TEST(TabNameMatch, BothWaysFromFourBytes) {
  EXPECT_TRUE(wt_tab_name_matches(" ABC ", "abc"));
  EXPECT_TRUE(wt_tab_name_matches("xabcx", "abc"));
  EXPECT_FALSE(wt_tab_name_matches("ab", "abc"));     // needle of 3 bytes: no reverse match
  EXPECT_TRUE(wt_tab_name_matches("bcd", "abcd"));    // from 4 bytes on the needle may hold the name
  // A blank name trims to nothing, and an empty string is contained in any needle, so the reverse
  // match has to exclude it.
  EXPECT_FALSE(wt_tab_name_matches("   ", "abcd"));
  EXPECT_TRUE(wt_tab_name_matches("ÄGENT", "ägent"));
}

}  // namespace
}  // namespace mewlark::terminal
