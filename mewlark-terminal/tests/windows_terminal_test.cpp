// Windows Terminal's route: ordinal inference from sibling sessions, the `wt focus-tab` command (a
// stand-in script on a temporary PATH) and the UI Automation fall-backs.

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>

#include "fixtures.h"
#include "temp_dir.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/platform/ui_automation_linux.h"
#include "mewlark/terminal/focus.h"
#include "mewlark/terminal/tab_elements.h"
#include "routes/windows_terminal.h"

namespace mewlark::terminal {
namespace {

using platform::FakeUiAutomation;
using ::testing::ElementsAre;
using testing::LogCapture;

// The handle and pid reappear as literal text in the expected call logs ("search 40", "activate
// 40") and in the error message checks, so changing them means changing those strings too.
constexpr WindowHandle kWt = 40;
constexpr uint32_t kWtPid = 400;

class WtFocusTest : public testing::FakePlatform {
 protected:
  void SetUp() override {
    // PATH holds just the temporary folder, so a `wt` is found there only once a test has
    // installed one, and a real one on the machine is not run. The script still works with this
    // PATH: it names /bin/sh in full and otherwise uses the shell's own echo.
    env_.set("PATH", dir_.string());
    window(kWt, kWtPid, "Windows Terminal");
  }
  // A stand-in wt at `path` that logs its arguments and exits with `rc`.
  void install_wt(const std::filesystem::path& path, int rc) {
    std::filesystem::create_directories(path.parent_path());
    // `$0` in the log tells which copy ran, and appending keeps successive calls in order, one
    // line each. The stream is a temporary, closed at the end of this statement; a script still
    // open for writing could not be executed. Installing again at the same path replaces the
    // script, and with it the exit code.
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir_ / "calls.log").string() << "'\nexit " << rc
                        << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> wt_calls() const {
    // If no wt ran there is no log: the stream fails to open, the loop ends at once and the result
    // is empty.
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A name's position in the list is its tab ordinal, counted from 0.
  void tabs(std::vector<std::string> names) {
    std::vector<FakeUiAutomation::Node> nodes;
    for (auto& name : names) nodes.push_back(FakeUiAutomation::tab(std::move(name)));
    uia_.set_tree(kWt, std::move(nodes));
  }
  WtFocusRequest request(std::optional<uint64_t> ordinal = std::nullopt) {
    WtFocusRequest r;
    r.wt_pid = kWtPid;
    // No tab in these tests bears this name, so a request left as it is fails the identity step
    // and depends on its ordinal, if it has one.
    r.needle = "nothing-matches";
    r.tab_ordinal = ordinal;
    return r;
  }

  FakeUiAutomation uia_;
  // Declared after uia_, which it refers to, so that it is destroyed first. In the same way dir_
  // must follow scratch_, from which it is initialised.
  platform::ScopedUiAutomation scoped_uia_{uia_};
  mewlark::testing::TempDir scratch_{"mk-wt"};
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(WtFocusTest, OrdinalInference) {
  // Builds the stored session of one tab. By default it belongs to the fixture's Terminal, with no
  // window or name recorded.
  const auto facts = [](std::string id, std::optional<uint64_t> index, std::optional<std::string> name = {},
                        std::optional<int64_t> hwnd = {}, uint32_t pid = kWtPid) {
    StoredSession session{std::move(id), "claude", {}, 0};
    session.identity.wt_pid = pid;
    session.identity.wt_hwnd = hwnd;
    session.identity.tab_name = std::move(name);
    session.identity.tab_index = index;
    return session;
  };
  struct Case {
    const char* what;
    std::vector<std::string> tabs;
    std::vector<StoredSession> sessions;
    // The window of the session that asks; unset when it is not known.
    std::optional<int64_t> own_hwnd;
    std::optional<uint64_t> expected;
  };
  // An ordinal is inferred only when exactly one tab stays unclaimed. In the first case s2 claims
  // 0 and the asking session's own 1 is not counted, which leaves 1; in the second, 1 and 2 both
  // stay free, so there is no answer. " api " is trimmed and matches both "api" and "api-2",
  // claiming 0 and 2 and leaving 1.
  const std::vector<Case> cases{
      {"two tabs, one claimed", {"a", "b"}, {facts("me", 1), facts("s2", 0)}, {}, 1},
      {"three tabs, one claimed", {"a", "b", "c"}, {facts("s2", 0)}, {}, std::nullopt},
      {"one tab, alone", {"a"}, {facts("me", std::nullopt)}, {}, 0},
      {"a name claims every tab it matches", {"api", "web", "api-2"}, {facts("s2", {}, " api ")}, {}, 1},
      {"another Terminal is no sibling", {"a", "b"}, {facts("s2", 0, {}, {}, 999)}, {}, std::nullopt},
      {"with a window, only the same window's sessions", {"a", "b"}, {facts("s2", 0, {}, 41), facts("s3", 1, {}, kWt)},
       kWt, 0},
      {"without a window, every session of the pid", {"a", "b"}, {facts("s2", 0, {}, 41)}, {}, 1},
  };
  for (const Case& c : cases) {
    tabs(c.tabs);
    EXPECT_EQ(infer_wt_tab_ordinal(c.sessions, "me", kWtPid, c.own_hwnd), c.expected) << c.what;
  }
  // A pid that owns no window has no tabs to count, so nothing is inferred.
  EXPECT_EQ(infer_wt_tab_ordinal({}, "me", 123, std::nullopt), std::nullopt);
}

TEST_F(WtFocusTest, FocusTabCommandSucceeds) {
  install_wt(dir_ / "wt", 0);
  tabs({"a"});
  // Ordinal 0 is a real tab, not a missing value: it has to reach the command as `-t 0`.
  EXPECT_EQ(focus_wt_tab(request(0)), kWtPid);
  EXPECT_THAT(wt_calls(), ElementsAre((dir_ / "wt").string() + " -w 0 focus-tab -t 0"));
  EXPECT_TRUE(uia_.calls.empty()) << "no UI Automation after wt succeeded";
}

TEST_F(WtFocusTest, InstalledWtUnderLocalAppDataIsPreferred) {
  const auto installed = dir_ / "local" / "Microsoft" / "WindowsApps" / "wt.exe";
  install_wt(installed, 0);
  install_wt(dir_ / "wt", 0);
  env_.set("LOCALAPPDATA", (dir_ / "local").string());
  EXPECT_EQ(run_wt_focus_tab(3), 0u);
  // No wt.exe exists under this folder, so the search goes on to PATH. Both copies write to the
  // same log, where the path at the start of each line tells them apart.
  env_.set("LOCALAPPDATA", (dir_ / "elsewhere").string());
  EXPECT_EQ(run_wt_focus_tab(4), 0u);
  EXPECT_THAT(wt_calls(), ElementsAre(installed.string() + " -w 0 focus-tab -t 3", (dir_ / "wt").string() + " -w 0 focus-tab -t 4"));
}

TEST_F(WtFocusTest, FallsBackThroughUiAutomationSteps) {
  LogCapture logs;
  FakeUiAutomation::Node console_tab = FakeUiAutomation::tab("shell");
  // This handle equals the request's console_hwnd below, which is how the console step recognises
  // the tab.
  console_tab.native_hwnd = 77;
  uia_.set_tree(kWt, {FakeUiAutomation::tab("first"), console_tab, FakeUiAutomation::tab("third")});

  // wt exits non-zero: the console window step selects the tab.
  install_wt(dir_ / "wt", 1);
  // The request also carries ordinal 2, the tab "third". Selecting "shell", at ordinal 1, shows
  // that the console match comes before the ordinal.
  WtFocusRequest r = request(2);
  r.console_hwnd = 77;
  EXPECT_EQ(focus_wt_tab(r), kWtPid);
  EXPECT_EQ(logs.count("WT tab switch via wt.exe focus-tab returned non-zero"), 1u);
  EXPECT_THAT(uia_.calls, ElementsAre("search 40", "select shell"));

  // wt missing: identity, then the ordinal.
  std::filesystem::remove(dir_ / "wt");
  uia_.calls.clear();
  EXPECT_EQ(focus_wt_tab(request(2)), kWtPid);
  EXPECT_EQ(logs.count("WT tab switch via wt.exe focus-tab failed to spawn"), 1u);
  // The first search is the identity step, which finds no match; the second is the ordinal step,
  // which counts from 0 and so takes "third" for 2.
  EXPECT_THAT(uia_.calls, ElementsAre("search 40", "search 40", "select third"));

  // An identity match skips the ordinal.
  uia_.calls.clear();
  r = request();
  r.needle = "first";
  EXPECT_EQ(focus_wt_tab(r), kWtPid);
  EXPECT_THAT(uia_.calls, ElementsAre("search 40", "select first"));

  // Nothing matches and no ordinal: two warnings, still success and the window raised.
  windows_.calls.clear();
  EXPECT_EQ(focus_wt_tab(request()), kWtPid);
  // The capture spans the whole test, so a count of 1 also shows that none of the three requests
  // above ended in this warning.
  EXPECT_EQ(logs.count("WT tab switch: no identity match and no ordinal fallback; user must Ctrl+Tab manually"), 1u);
  EXPECT_EQ(logs.count("WT foregrounded without a confirmed preselected tab"), 1u);
  EXPECT_THAT(windows_.calls, ::testing::Contains("activate 40"));
}

TEST_F(WtFocusTest, MissingWindowFailsAndRouteUsesTheTarget) {
  LogCapture logs;
  WtFocusRequest r = request(1);
  // No window belongs to pid 401, so the request fails despite its ordinal, and the message names
  // the pid that was asked for.
  r.wt_pid = 401;
  auto focused = focus_wt_tab(r);
  ASSERT_FALSE(focused);
  EXPECT_EQ(terminal_error_message(focused.error()), "no visible window found for any ancestor of pid 401");
  EXPECT_EQ(logs.count("no visible WT window owned by this PID"), 1u);

  // The route: the session's recorded tab ordinal, else the one its sibling sessions leave.
  install_wt(dir_ / "wt", 0);
  tabs({"a", "b", "c", "d", "e", "f"});
  TerminalIdentity own;
  own.wt_pid = kWtPid;
  TerminalIdentity sibling = own;
  RouteServices services;
  // own and sibling are captured by reference, so the change to own.tab_index further down shows
  // in the next list as well.
  services.sessions = [&] {
    std::vector<StoredSession> sessions{{"s1", "claude", own, 0}};
    // Sessions s2 to s6 claim tabs 0 to 4 of the six, which leaves 5 for s1.
    for (uint64_t claimed : {0, 1, 2, 3, 4}) {
      sibling.tab_index = claimed;
      sessions.push_back({"s" + std::to_string(claimed + 2), "claude", sibling, 0});
    }
    return sessions;
  };
  EXPECT_EQ(choose_route(resolve_session_place("s1", own), services)->focus()->pid, kWtPid);
  // Sibling s3 claims tab 1 too, yet the session's recorded ordinal is used as it stands, without
  // inference.
  own.tab_index = 1;
  EXPECT_EQ(choose_route(resolve_session_place("s1", own), services)->focus()->pid, kWtPid);
  EXPECT_THAT(wt_calls(), ElementsAre((dir_ / "wt").string() + " -w 0 focus-tab -t 5",
                                      (dir_ / "wt").string() + " -w 0 focus-tab -t 1"));
}

// The focus command on a Windows Terminal session without a tab index of its own, beside another
// session of the same Terminal that holds the first tab: the second tab is the session's.
TEST_F(WtFocusTest, WindowsTerminalSessionIsSwitchedToItsInferredTab) {
  install_wt(dir_ / "wt", 0);
  tabs({"one", "two"});
  // The window belongs to kWtPid, not to a pid of this chain, so the pid returned below comes from
  // the recorded wt_pid.
  chain(10, {"claude.exe", "pwsh.exe", "WindowsTerminal.exe"});
  TerminalIdentity session;
  session.pid_chain = {10, 11, 12};
  session.wt_pid = kWtPid;
  session.host_kind = TerminalHostKind::WindowsTerminal;
  // Copied before the index is set, so both sessions share the Terminal's pid and count as
  // siblings, while the first has no index of its own.
  TerminalIdentity other = session;
  other.tab_index = 0;
  RouteServices services;
  services.sessions = [&] {
    return std::vector<StoredSession>{{"me", "claude", session, 0}, {"other", "claude", other, 0}};
  };
  EXPECT_EQ(focus_terminal("me", services), kWtPid);
  EXPECT_THAT(wt_calls(), ElementsAre((dir_ / "wt").string() + " -w 0 focus-tab -t 1"));
}

// Without a backend that knows the window (the Linux one), every route degrades to raising it.
class LinuxUiaTest : public testing::FakePlatform {
 protected:
  platform::LinuxUiAutomation linux_uia_;
  platform::ScopedUiAutomation scoped_uia_{linux_uia_};
};

TEST_F(LinuxUiaTest, RoutesDegradeToRaisingTheWindow) {
  LogCapture logs;
  window(kWt, kWtPid, "Windows Terminal");
  window(50, 500, "VS Code");
  WtFocusRequest r;
  r.wt_pid = kWtPid;
  r.console_hwnd = 77;
  r.tab_automation_id = "id";
  r.needle = "claude";
  EXPECT_EQ(focus_wt_tab(r), kWtPid);
  // One failure for the console window step and one for the identity step; with no ordinal in the
  // request there is no third.
  EXPECT_EQ(logs.count("UIA failed error=UI Automation unavailable"), 2u);
  // The pid comes back although no tab could be selected: raising the window is enough for
  // success.
  EXPECT_EQ(switch_ide_terminal_tab(500, std::string("id"), std::string("n"), uint64_t{1}), 500u);
  EXPECT_EQ(std::ranges::count(windows_.calls, std::string("activate 40")), 1);
  EXPECT_EQ(std::ranges::count(windows_.calls, std::string("activate 50")), 2);
  EXPECT_FALSE(capture_ide_terminal_tab(500));
  EXPECT_TRUE(wt_tab_ordinals_by_name(kWtPid, std::nullopt, "claude").empty());
  // Without a readable tab list there is nothing to subtract claims from, so no ordinal is
  // guessed.
  EXPECT_EQ(infer_wt_tab_ordinal({}, "me", kWtPid, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace mewlark::terminal
