#include <gtest/gtest.h>

#include <map>

#include "fixtures.h"
#include "mewlark/terminal/focus.h"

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
      return *t.wt_pid;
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
  window(4, 40, "xterm");
  EXPECT_EQ(focus_session_terminal("s", routes_), 40u);
  EXPECT_EQ(windows_.foreground_window(), 4);
  EXPECT_EQ(logs.count("focus_terminal dispatch"), 1u);
}

TEST_F(FocusDispatch, StampWindowIsFoundWhenTheHostHasNone) {
  LogCapture logs;
  store_["0123456789abc"] = {.pid_chain = {5}, .host_kind = "conhost-direct", .host_pid = 40};
  window(4, 77, "agent [TN-01234567] legacy");
  EXPECT_EQ(focus_session_terminal("0123456789abc", routes_), 0u);
  EXPECT_EQ(windows_.foreground_window(), 4);
  EXPECT_EQ(logs.count("found conhost window via sentinel scan"), 1u);
  EXPECT_EQ(logs.count("sentinel=\"[tn-01234567]\""), 1u);
}

TEST_F(FocusDispatch, StaleConsoleWindowIsTheLastStepsError) {
  LogCapture logs;
  store_["s"] = {.pid_chain = {5}, .console_hwnd = 99, .host_kind = "jetbrains", .host_pid = 40};
  auto result = focus_session_terminal("s", routes_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Win32 error: HWND no longer valid");
  EXPECT_EQ(logs.count("no descendant + no sentinel hit; trying console_hwnd"), 1u);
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
  store_["s"] = {.pid_chain = {5, 6}, .host_kind = "cursor", .host_pid = 60};
  bridge_focuses_ = true;
  EXPECT_EQ(focus_session_terminal("s", routes_), 60u);
  EXPECT_EQ(settings_read_, (std::vector<std::string>{"integrations.cursor_bridge_enabled"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"bridge cursor 60"}));

  // Bridge off, no tab facts: no tab switch; the IDE's window is focused.
  calls_.clear();
  settings_["integrations.cursor_bridge_enabled"] = false;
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
    if (t.wezterm_pane == "3") return std::optional<FocusOutcome>(std::unexpected("WezTerm support is disabled"));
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
