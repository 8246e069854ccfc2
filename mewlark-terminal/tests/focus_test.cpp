#include <gtest/gtest.h>

#include <map>

#include "fixtures.h"
#include "mewlark/platform/child_process_fake.h"
#include "mewlark/terminal/focus.h"
#include "window/evidence.h"

namespace mewlark::terminal {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

class FocusDispatch : public FakePlatform {
 protected:
  FocusDispatch() {
    routes_.lookup = [this](std::string_view id) {
      StoreCopy copy;
      for (const auto& [sid, identity] : store_) copy.sessions_in_store.push_back(sid);
      if (auto it = store_.find(std::string(id)); it != store_.end()) copy.identity = it->second;
      return copy;
    };
    routes_.read_bool_setting = [this](std::string_view key, bool fallback) {
      settings_read_.emplace_back(key);
      auto it = settings_.find(std::string(key));
      return it == settings_.end() ? fallback : it->second;
    };
    routes_.focus_via_ide_bridge = [this](std::string_view kind, Pid host, std::span<const Pid>, std::string_view) {
      calls_.push_back("bridge " + std::string(kind) + " " + std::to_string(host));
      return bridge_focuses_;
    };
    routes_.switch_ide_terminal_tab = [this](Pid host, const auto&, const auto& name, auto index) -> FocusOutcome {
      calls_.push_back("ide-tab " + name.value_or("-") + " " + (index ? std::to_string(*index) : "-"));
      if (tab_switch_works_) return host;
      return std::unexpected("no tab");
    };
    routes_.focus_wt_tab = [this](const FocusTarget& t, std::string_view needle) -> FocusOutcome {
      calls_.push_back("wt " + std::string(needle));
      return *t.identity.wt_pid;
    };
  }

  std::map<std::string, TerminalIdentity> store_;
  std::map<std::string, bool> settings_;
  std::vector<std::string> settings_read_;
  std::vector<std::string> calls_;
  bool bridge_focuses_ = false;
  bool tab_switch_works_ = false;
  FocusRoutes routes_;
};

TEST_F(FocusDispatch, UnknownOrEmptySessionsAreRefused) {
  LogCapture logs;
  store_["a"] = {};
  store_["b"] = {.console_title = "x"};
  for (const char* id : {"missing", "b"}) {
    auto result = focus_terminal(id, routes_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "session " + std::string(id) + " has no recorded pid chain — older payload before Sprint 3.5?");
  }
  EXPECT_EQ(logs.count("focus_terminal command received"), 2u);
  EXPECT_EQ(logs.count("sessions_in_store=[\"a\", \"b\"]"), 2u);
  EXPECT_EQ(logs.count("focus_terminal dispatch"), 0u);
}

TEST_F(FocusDispatch, ConsoleHostWithOnlyAHostPidFocusesTheHostWindow) {
  LogCapture logs;
  store_["s"] = {.host_kind = "conhost-direct", .host_pid = 40};
  process(40, 1, "xterm");
  window(4, 40, "xterm");
  EXPECT_EQ(focus_session_terminal("s", routes_), 40u);
  EXPECT_EQ(windows_.foreground_window(), 4);
  EXPECT_EQ(logs.count("focus_terminal dispatch"), 1u);
}

TEST_F(FocusDispatch, OneOfSeveralWindowsOfATerminalIsTakenOnlyOnEvidence) {
  // A terminal server (40) with two windows; a stranger (77) shows the session's stamp too.
  LogCapture logs;
  process(40, 1, "gnome-terminal-server");
  process(5, 40, "bash");
  window(3, 77, "notes [TN-01234567]");
  window(4, 40, "Terminal");
  window(6, 40, "Terminal");
  store_["0123456789abc"] = {.pid_chain = {5, 40}, .host_kind = "conhost-direct", .host_pid = 40};
  EXPECT_EQ(focus_session_terminal("0123456789abc", routes_).error(),
            "cannot tell which of the 2 windows of GNOME Terminal shows this session (neither its title nor its "
            "terminal shows the session's mark); nothing was done");
  EXPECT_TRUE(windows_.calls.empty()) << "never the first window of the process";

  // The session's stamp in the title of one of them (the legacy form counts too).
  windows_.window(6)->title = "agent [TN-01234567] legacy";
  const auto place = [&] { return resolve_session_place("0123456789abc", store_["0123456789abc"]); };
  auto focused = focus_session_window(place());
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->window, 6);
  EXPECT_EQ(windows_.foreground_window(), 6);
  EXPECT_EQ(logs.count("stamped window not owned by the session's processes; passed over"), 2u);

  // The window its relay recorded (WINDOWID), whatever the titles say.
  windows_.calls.clear();
  store_["0123456789abc"].console_hwnd = 4;
  EXPECT_EQ(focus_session_window(place())->window, 4);
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 4"});
}

TEST_F(FocusDispatch, AStaleOrStrangersConsoleWindowIsNotTheSessions) {
  window(8, 88, "someone else's xterm");
  for (std::optional<int64_t> console : {std::optional<int64_t>(99), std::optional<int64_t>(8)}) {
    store_["s"] = {.pid_chain = {5}, .console_hwnd = console, .host_kind = "jetbrains", .host_pid = 40};
    EXPECT_EQ(focus_session_terminal("s", routes_).error(), "no visible window found for any ancestor of pid 5");
  }
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(FocusDispatch, AFocusTheWindowManagerRefusedIsAFailure) {
  store_["s"] = {.pid_chain = {5, 40}, .host_kind = "conhost-direct", .host_pid = 40};
  process(40, 1, "xterm");
  process(5, 40, "bash");
  window(4, 40, "xterm");
  windows_.refuse_foreground(true);
  EXPECT_EQ(focus_session_terminal("s", routes_).error(), kNotActivated);
}

TEST_F(FocusDispatch, ATmuxPaneIsFocusedThroughTmuxOnlyWhenTmuxIsTheNearestHost) {
  platform::FakeChildProcess children;
  platform::ScopedChildProcess scoped_children(children);
  children.respond = [](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    if (spec.args.at(2) == "display-message") return platform::ChildResult{0, "%2 5 $0 @1 6\n", ""};
    return platform::ChildResult{};
  };
  // The agent (5) in a pane of the tmux server 6, which runs inside nothing.
  process(6, 1, "tmux");
  process(5, 6, "claude");
  store_["s"] = {.pid_chain = {4, 5, 6, 1}, .host_kind = "unknown", .tmux_pane = "%2",
                 .tmux_socket = "/tmp/tmux-0/default"};
  window(4, 6, "xterm");
  EXPECT_EQ(focus_session_terminal("s", routes_).error(),
            "the tmux pane was selected, but its tmux session is not shown in any terminal (no client is attached)");
  ASSERT_EQ(children.calls.size(), 4u);
  EXPECT_EQ(children.calls[2].args.at(2), "select-pane");
  EXPECT_TRUE(windows_.calls.empty());

  // The same handles inherited by an xterm started from that pane: the xterm is the session's.
  children.calls.clear();
  process(7, 5, "xterm");
  process(8, 7, "claude");
  window(9, 7, "xterm");
  store_["s"].pid_chain = {10, 8, 7, 5, 6, 1};
  EXPECT_EQ(focus_session_terminal("s", routes_), 7u);
  EXPECT_TRUE(children.calls.empty());
  EXPECT_EQ(windows_.foreground_window(), 9);
}

TEST_F(FocusDispatch, IdeWithEmptyChainSkipsTheBridgeAndItsSetting) {
  LogCapture logs;
  store_["s"] = {.tab_name = "zsh", .host_kind = "vscode", .host_pid = 60};
  tab_switch_works_ = true;
  EXPECT_EQ(focus_session_terminal("s", routes_), 60u);
  EXPECT_TRUE(settings_read_.empty());
  EXPECT_EQ(calls_, (std::vector<std::string>{"ide-tab zsh -"}));
  EXPECT_EQ(logs.count("bridge disabled by setting"), 0u);
}

TEST_F(FocusDispatch, IdeBridgeDefaultsOnAndFallsBackToTheWindowChain) {
  LogCapture logs;
  store_["s"] = {.pid_chain = {5, 6, 60}, .host_kind = "cursor", .host_pid = 60};
  bridge_focuses_ = true;
  EXPECT_EQ(focus_session_terminal("s", routes_), 60u);
  EXPECT_EQ(settings_read_, (std::vector<std::string>{"integrations.cursor_bridge_enabled"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"bridge cursor 60"}));

  // Bridge off, no tab facts: no tab switch; the IDE's window is focused.
  calls_.clear();
  settings_["integrations.cursor_bridge_enabled"] = false;
  process(60, 1, "cursor");
  process(6, 60, "bash");
  process(5, 6, "claude");
  window(6, 60, "Cursor");
  EXPECT_EQ(focus_session_terminal("s", routes_), 60u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(logs.count("VS Code/Cursor bridge disabled by setting; falling back to UIA/window focus"), 1u);
}

TEST_F(FocusDispatch, JetBrainsWithoutHostPidOrConsoleTakesTheDefaultRoute) {
  store_["wt"] = {.pid_chain = {5}, .wt_pid = 900, .tab_name = "  pwsh  ", .host_kind = "jetbrains"};
  EXPECT_EQ(focus_session_terminal("wt", routes_), 900u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"wt pwsh"}));

  store_["chain"] = {.pid_chain = {5, 6}, .host_kind = "jetbrains"};
  process(6, 1, "idea");
  process(5, 6, "bash");
  window(3, 6, "terminal");
  EXPECT_EQ(focus_session_terminal("chain", routes_), 6u);
  EXPECT_EQ(windows_.foreground_window(), 3);
}

TEST_F(FocusDispatch, OtherSpellingsTakeTheDefaultRouteWithTheStampAsNeedle) {
  store_["codex:abcdef123456"] = {.pid_chain = {5}, .wt_pid = 900, .host_kind = "VSCode", .host_pid = 60};
  EXPECT_EQ(focus_session_terminal("codex:abcdef123456", routes_), 900u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"wt [mk-abcdef12]"}));

  store_["w"] = {.pid_chain = {5}, .host_kind = "wezterm", .host_pid = 61, .wezterm_pane = "3"};
  routes_.focus_wezterm_session = [](const FocusTarget& t) -> std::optional<FocusOutcome> {
    if (t.identity.wezterm_pane == "3") return std::optional<FocusOutcome>(std::unexpected("WezTerm support is disabled"));
    return std::nullopt;
  };
  EXPECT_EQ(focus_session_terminal("w", routes_).error(), "WezTerm support is disabled");
}

TEST(TitleStamps, PrefixRuleAndLegacyForm) {
  EXPECT_EQ(title_stamp_for_session("aider-live:12345678901"), "[mk-12345678]");
  EXPECT_EQ(title_stamp_for_session("ab"), "[mk-ab]");
  EXPECT_EQ(session_title_stamps("cursor:abcdefgh").second, "[tn-cursor:a]");
  EXPECT_EQ(non_empty_trimmed(std::string(" \u3000 ")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string(" a b ")), "a b");
}

}  // namespace
}  // namespace mewlark::terminal
