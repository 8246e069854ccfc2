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

TEST_F(ChainFocus, EmptyChainFailsWithPidZero) {
  auto result = focus_chain_window({}, std::string("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(terminal_error_message(result.error()), "no visible window found for any ancestor of pid 0");
  Pid chain[] = {12, 13};
  EXPECT_EQ(focus_chain_window(chain, std::nullopt).error(), TerminalError::no_visible_window(12));
}

TEST_F(ChainFocus, RaisesTheChainWindowAndSelectsTheMatchingTab) {
  LogCapture logs;
  window(5, 13, "Terminal");
  Pid chain[] = {11, 12, 13};
  auto result = focus_chain_window(chain, std::string("  My Agent TAB "), tabs({"other", "", "my agent tab"}));
  EXPECT_EQ(result, 13u);
  EXPECT_EQ(windows_.foreground_window(), 5);
  EXPECT_EQ(selected, (std::vector<std::string>{"my agent tab"}));
  EXPECT_EQ(logs.count("wt tab seen: <empty name>"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: matched"), 1u);
  EXPECT_EQ(logs.count("descendant_count=4"), 1u);
}

TEST_F(ChainFocus, RaisesTheAgentsTerminalNotAnAncestorsWindow) {
  window(4, 13, "IDE");
  window(5, 12, "xterm");
  Pid chain[] = {11, 12, 13};
  EXPECT_EQ(focus_chain_window(chain, std::nullopt), 12u);
  EXPECT_EQ(windows_.foreground_window(), 5);
}

TEST_F(ChainFocus, EveryTabProblemStillSucceeds) {
  LogCapture logs;
  window(5, 13, "Terminal");
  windows_.refuse_foreground(true);
  Pid chain[] = {13};
  EXPECT_EQ(focus_chain_window(chain, std::nullopt), 13u);
  EXPECT_EQ(focus_chain_window(chain, std::string(" \t")), 13u);
  EXPECT_EQ(focus_chain_window(chain, std::string("title")), 13u);  // UI Automation unavailable here
  EXPECT_EQ(focus_chain_window(chain, std::string("title"), tabs({"stuck title", "nothing"})), 13u);
  EXPECT_EQ(logs.count("SetForegroundWindow refused even with AttachThreadInput dance"), 4u);
  EXPECT_EQ(logs.count("WT tab switch: skipped — no console_title recorded"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: skipped — console_title for this session is empty/whitespace"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: UIA call failed error=UI Automation unavailable"), 1u);
  EXPECT_EQ(logs.count("WT tab switch: no matching tab"), 1u);
  EXPECT_TRUE(selected.empty());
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
