// Terminal tabs as elements of their window (UI Automation) on scripted element trees.

#include <gmock/gmock.h>

#include "fixtures.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/terminal/tab_elements.h"

namespace mewlark::terminal {
namespace {

using platform::FakeUiAutomation;
using ::testing::ElementsAre;
using testing::LogCapture;
using Node = FakeUiAutomation::Node;

// Runs tab selection, tab capture and window lookup against scripted windows and element trees, so
// no real desktop is needed. A test hangs a tree of nodes on a window handle, calls the function
// under test, then checks its result together with the calls the fakes recorded and the log lines
// captured. The recorded calls show how a result was reached: a search without a select means that
// the tabs were read and none was chosen. Calls and logs pile up within a test, so calls are
// cleared between steps, while later log counts include earlier ones.
constexpr WindowHandle kWt = 40;
constexpr Pid kWtPid = 400;

class UiaTabsTest : public testing::FakePlatform {
 protected:
  void SetUp() override { window(kWt, kWtPid, "Windows Terminal"); }
  // `selected` has three states: true or false is what the selection pattern reports, and nullopt
  // means that the tab has no such pattern, which leaves the class words to decide. The default
  // classes hold the word `terminal-tab`, which sets these tabs apart from editor tabs.
  static Node terminal_tab(std::string name, std::optional<bool> selected = false, std::string classes = "tab terminal-tab") {
    Node node = FakeUiAutomation::tab(std::move(name), std::nullopt, selected);
    node.class_name = std::move(classes);
    return node;
  }
  // Must stay declared before `scoped_uia_`, which is built from it and, as members are destroyed
  // in reverse order, is gone before it.
  FakeUiAutomation uia_;
  platform::ScopedUiAutomation scoped_uia_{uia_};
  LogCapture logs_;
};

TEST(TabNameMatches, Table) {
  struct Case {
    std::string candidate, wanted;
    bool matches;
  };
  // The blank rows matter because an empty string is found in every string: without a check after
  // trimming, "   " as either side would match anything.
  for (const Case& c : std::vector<Case>{{"  Claude Code ", "claude", true},
                                         {"Claude", "claude code", true},
                                         {"ab", "abc", false},
                                         {"abc", "ab", true},
                                         {"anything", "   ", false},
                                         {"pwsh", "pwsh - project", true},
                                         {"  ", "long wanted", false}}) {
    EXPECT_EQ(tab_name_matches(c.candidate, c.wanted), c.matches) << c.candidate << " / " << c.wanted;
  }
}

TEST_F(UiaTabsTest, SelectByIdentity) {
  uia_.set_tree(kWt, {FakeUiAutomation::tab("claude", "a"), FakeUiAutomation::tab("claude", "b"),
                      FakeUiAutomation::tab("web", "c")});
  EXPECT_EQ(select_wt_tab_by_identity(kWt, std::string("b"), std::string("claude")), true);
  EXPECT_THAT(uia_.calls, ElementsAre("search 40", "select claude"));
  uia_.calls.clear();

  // A wanted name alone that two tabs carry is refused.
  EXPECT_EQ(select_wt_tab_by_identity(kWt, std::nullopt, std::string(" claude ")), false);
  EXPECT_EQ(logs_.count("WT tab identity name fallback is ambiguous; refusing to pick a duplicate name"), 1u);
  // An id that matches nothing does not fall back to the name.
  EXPECT_EQ(select_wt_tab_by_identity(kWt, std::string("z"), std::string("web")), false);
  EXPECT_EQ(select_wt_tab_by_identity(kWt, std::nullopt, std::string("web")), true);
  // Three searches but one select: the ambiguous name and the unknown id both read the tabs and
  // leave the selection alone.
  EXPECT_THAT(uia_.calls, ElementsAre("search 40", "search 40", "search 40", "select web"));
  uia_.calls.clear();

  EXPECT_EQ(select_wt_tab_by_identity(kWt, std::string("  "), std::string("")), false);
  EXPECT_TRUE(uia_.calls.empty()) << "no UI Automation for blank wanted values";
}

TEST_F(UiaTabsTest, SelectByOrdinalAndPatternFallback) {
  // A tab without the selection pattern is invoked instead; one that offers neither yields false
  // even though its ordinal exists.
  Node invoke_only = FakeUiAutomation::tab("two");
  invoke_only.can_select = false;
  invoke_only.can_invoke = true;
  Node neither = FakeUiAutomation::tab("three");
  neither.can_select = false;
  uia_.set_tree(kWt, {FakeUiAutomation::tab("one"), invoke_only, neither});
  EXPECT_EQ(select_wt_tab_by_ordinal(kWt, 1), true);
  EXPECT_EQ(select_wt_tab_by_ordinal(kWt, 2), false);
  // Ordinals count from 0, so 5 lies past the three tabs: a plain false, since the tabs could be
  // read.
  EXPECT_EQ(select_wt_tab_by_ordinal(kWt, 5), false);
  EXPECT_THAT(uia_.calls, ::testing::Contains("invoke two"));

  Node broken = FakeUiAutomation::tab("x");
  broken.fetch_fails = true;
  uia_.set_tree(41, {FakeUiAutomation::tab("a"), broken});
  // A tab that can't be fetched gives no value rather than false, which keeps "could not read the
  // tabs" apart from "no such tab".
  EXPECT_FALSE(select_wt_tab_by_ordinal(41, 3).has_value());
}

TEST_F(UiaTabsTest, SelectByNativeConsoleWindow) {
  Node own = FakeUiAutomation::tab("own");
  own.native_hwnd = 77;
  // Handle 88 sits two levels below the tab, so a match has to search the tab's descendants and
  // then select the tab, not the pane.
  Node holder = FakeUiAutomation::tab("holder");
  Node pane = FakeUiAutomation::other("pane");
  pane.native_hwnd = 88;
  holder.children = {FakeUiAutomation::other("inner", {pane})};
  uia_.set_tree(kWt, {own, holder});
  EXPECT_EQ(select_wt_tab_by_native_hwnd(kWt, 77), true);
  EXPECT_EQ(select_wt_tab_by_native_hwnd(kWt, 88), true);
  EXPECT_EQ(select_wt_tab_by_native_hwnd(kWt, 99), false);
  EXPECT_THAT(uia_.calls, ElementsAre("search 40", "select own", "search 40", "select holder", "search 40"));
  uia_.calls.clear();
  EXPECT_EQ(select_wt_tab_by_native_hwnd(kWt, 0), false);
  EXPECT_TRUE(uia_.calls.empty());
}

TEST_F(UiaTabsTest, OrdinalsAndInferenceByName) {
  uia_.set_tree(kWt, {FakeUiAutomation::tab("api"), FakeUiAutomation::tab("web"), FakeUiAutomation::tab("api-2")});
  // An ordinal is the position among all the tabs, not among the matches: "web" at 1 is passed
  // over and "api-2" keeps 2.
  EXPECT_THAT(wt_tab_ordinals_by_name(kWtPid, std::nullopt, "api"), ElementsAre(0u, 2u));
  uia_.calls.clear();
  EXPECT_TRUE(wt_tab_ordinals_by_name(kWtPid, std::nullopt, "  ").empty());
  EXPECT_TRUE(uia_.calls.empty());
}

TEST_F(UiaTabsTest, ResolveWindow) {
  window(41, 999, "other");
  EXPECT_EQ(resolve_wt_window(kWtPid, WindowHandle{kWt}), kWt);
  EXPECT_EQ(logs_.count("captured WT HWND is stale"), 0u);
  // Three ways to be stale: a zero handle, a live window owned by another pid (41 belongs to 999),
  // and a handle with no window. Each falls back to the pid's own window and logs once.
  for (WindowHandle stale : {WindowHandle{0}, WindowHandle{41}, WindowHandle{555}})
    EXPECT_EQ(resolve_wt_window(kWtPid, stale), kWt);
  EXPECT_EQ(logs_.count("captured WT HWND is stale or no longer owned by WT pid; falling back to pid scan"), 3u);
  EXPECT_EQ(resolve_wt_window(kWtPid, std::nullopt), kWt);
  // Still 3: with no captured handle the pid scan is the normal path, not a fallback worth a log
  // line.
  EXPECT_EQ(logs_.count("captured WT HWND is stale"), 3u);
  EXPECT_EQ(resolve_wt_window(123, std::nullopt), std::nullopt);
}

// VS Code (pid 500) with window 50.
class IdeTabsTest : public UiaTabsTest {
 protected:
  void SetUp() override {
    UiaTabsTest::SetUp();
    window(50, 500, "project - Visual Studio Code");
  }
};

TEST_F(IdeTabsTest, CaptureRules) {
  // The tab itself lacks the `terminal-tab` class; only its child label has it, and that is enough
  // to count it as a terminal tab.
  Node wrapped = FakeUiAutomation::tab("zsh", "t2", true);
  Node label = FakeUiAutomation::other("label");
  label.class_name = "icon terminal-tab";
  wrapped.children = {label};
  uia_.set_tree(50, {terminal_tab("bash"), FakeUiAutomation::tab("main.cpp", std::nullopt, true), wrapped});
  auto captured = capture_ide_terminal_tab(500);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->name, "zsh");
  // "main.cpp" is selected too but is no terminal tab, so it is neither captured nor counted: bash
  // is 0 and zsh is 1.
  EXPECT_EQ(captured->ordinal, 1u);

  struct Case {
    const char* what;
    std::vector<Node> tabs;
    std::optional<std::string> name;
  };
  // The pattern's answer comes first, then the class words in any case, then a lone terminal tab.
  // In the last row "terminal-tabs" is not a terminal tab at all, otherwise the lone-tab rule
  // would have captured it.
  const std::vector<Case> cases{
      {"class word Active without a pattern",
       {terminal_tab("a"), terminal_tab("b", std::nullopt, "tab terminal-tab  ACTIVE")}, "b"},
      {"pattern false beats class", {terminal_tab("a", false, "terminal-tab selected"), terminal_tab("b")}, std::nullopt},
      {"sole candidate", {terminal_tab("only", std::nullopt)}, "only"},
      {"two unselected", {terminal_tab("a"), terminal_tab("b")}, std::nullopt},
      {"whole words only", {terminal_tab("a", std::nullopt, "terminal-tabs")}, std::nullopt},
  };
  for (const Case& c : cases) {
    uia_.set_tree(50, c.tabs);
    auto tab = capture_ide_terminal_tab(500);
    EXPECT_EQ(tab ? tab->name : std::nullopt, c.name) << c.what;
  }
  EXPECT_EQ(logs_.count("VS Code/Cursor terminal tab capture using sole-candidate fallback"), 1u);
  EXPECT_FALSE(capture_ide_terminal_tab(501));
}

TEST_F(IdeTabsTest, SwitchByIdentityThenOrdinal) {
  uia_.set_tree(50, {terminal_tab("a"), FakeUiAutomation::tab("editor"), terminal_tab("b"), terminal_tab("c")});
  auto switched = switch_ide_terminal_tab(500, std::string("nope"), std::nullopt, uint64_t{2});
  ASSERT_TRUE(switched);
  EXPECT_EQ(*switched, 500u);
  // The first search finds no "nope"; the second goes by ordinal. The editor tab is skipped, so a,
  // b and c are 0, 1 and 2, and 2 selects c.
  EXPECT_THAT(uia_.calls, ElementsAre("search 50", "search 50", "select c"));
  EXPECT_EQ(logs_.count("VS Code/Cursor terminal tab ordinal fallback: matched before foreground"), 1u);
  EXPECT_EQ(logs_.count("VS Code/Cursor foregrounded without a confirmed terminal-tab selection"), 0u);

  uia_.calls.clear();
  windows_.calls.clear();
  EXPECT_EQ(switch_ide_terminal_tab(500, std::nullopt, std::string(" b "), std::nullopt), 500u);
  EXPECT_THAT(uia_.calls, ElementsAre("search 50", "select b"));

  uia_.calls.clear();
  windows_.calls.clear();
  EXPECT_EQ(switch_ide_terminal_tab(500, std::nullopt, std::nullopt, std::nullopt), 500u);
  EXPECT_TRUE(uia_.calls.empty());
  // With nothing to look for, no elements are searched: the window is still activated, the pid is
  // returned, and the log says that no tab was confirmed.
  EXPECT_EQ(std::ranges::count(windows_.calls, std::string("activate 50")), 2);
  EXPECT_EQ(logs_.count("VS Code/Cursor foregrounded without a confirmed terminal-tab selection"), 1u);

  windows_.calls.clear();
  auto missing = switch_ide_terminal_tab(501, std::string("a"), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(terminal_error_message(missing.error()), "no visible window found for any ancestor of pid 501");
  // Without a window for the pid the call fails before it activates anything.
  EXPECT_TRUE(windows_.calls.empty());
}

TEST(TabNameMatch, BothWaysFromFourBytes) {
  EXPECT_TRUE(wt_tab_name_matches(" ABC ", "abc"));
  EXPECT_TRUE(wt_tab_name_matches("xabcx", "abc"));
  EXPECT_FALSE(wt_tab_name_matches("ab", "abc"));     // needle of 3 bytes: no reverse match
  EXPECT_TRUE(wt_tab_name_matches("bcd", "abcd"));    // from 4 bytes on the needle may hold the name
  EXPECT_FALSE(wt_tab_name_matches("   ", "abcd"));
  // Case is folded beyond ASCII, so "Ä" equals "ä".
  EXPECT_TRUE(wt_tab_name_matches("ÄGENT", "ägent"));
}

}  // namespace
}  // namespace mewlark::terminal
