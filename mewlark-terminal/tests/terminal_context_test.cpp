// Reading the relay's terminal context from one hook line: each member's accepted values, and the
// earlier product's member names read only when the current name is absent.

#include "mewlark/terminal/terminal_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mewlark::terminal {
namespace {

using nlohmann::json;

TEST(TerminalContext, EveryMemberUnderEitherName) {
  const json current = json::parse(R"({"hook_event_name":"UserPromptSubmit","mewlark_pid_chain":[12,"x",-3,40],
      "mewlark_console_title":"t","mewlark_display":":1","mewlark_wt_pid":7,"mewlark_wt_hwnd":-9,
      "mewlark_console_hwnd":5,"mewlark_wezterm_pane":"","mewlark_wezterm_socket":" s ","mewlark_tmux":"/tmp/t,1,0",
      "mewlark_tmux_pane":"%1","mewlark_kitty_listen_on":"unix:/k","mewlark_kitty_window_id":"3"})");
  const TerminalContext expected{.event = "UserPromptSubmit",
                                 .pid_chain = {12, 40},
                                 .console_title = "t",
                                 .display = ":1",
                                 .wt_pid = 7,
                                 .wt_pid_named = true,
                                 .wt_hwnd = -9,
                                 .console_hwnd = 5,
                                 .wezterm_pane = "",
                                 .wezterm_socket = " s ",
                                 .tmux = "/tmp/t,1,0",
                                 .tmux_pane = "%1",
                                 .kitty_listen_on = "unix:/k",
                                 .kitty_window_id = "3"};
  EXPECT_EQ(read_terminal_context(current), expected);

  // The same line from an older relay gives the same context.
  json older = json::object();
  for (const auto& [key, value] : current.items())
    older[key.starts_with("mewlark_") ? "tindrel_" + key.substr(8) : key] = value;
  EXPECT_EQ(read_terminal_context(older), expected);
}

TEST(TerminalContext, AnIllTypedCurrentMemberHidesTheOlderOne) {
  const TerminalContext context = read_terminal_context(json::parse(
      R"({"mewlark_wt_pid":"7","tindrel_wt_pid":8,"mewlark_pid_chain":null,"tindrel_pid_chain":[1],
          "mewlark_console_hwnd":1.5,"tindrel_console_hwnd":2,"mewlark_wt_hwnd":18446744073709551615})"));
  EXPECT_FALSE(context.wt_pid);
  EXPECT_TRUE(context.wt_pid_named);  // named, though with no usable value
  EXPECT_TRUE(context.pid_chain.empty());
  EXPECT_FALSE(context.console_hwnd);
  EXPECT_FALSE(context.wt_hwnd);  // beyond a signed 64-bit handle
}

// The process that ran the hook: its pid is required, its start time and program as far as sent.
TEST(TerminalContext, TheAgentThatRanTheHook) {
  const auto agent = [](const char* value) {
    return read_terminal_context(json::parse(std::string(R"({"mewlark_agent":)") + value + "}")).agent;
  };
  EXPECT_EQ(agent(R"({"pid":92,"start_ms":1700000123456,"program":"/usr/bin/node"})"),
            (platform::ProcessIdentity{92, 1'700'000'123'456, "/usr/bin/node"}));
  EXPECT_EQ(agent(R"({"pid":92})"), (platform::ProcessIdentity{92, std::nullopt, ""}));
  for (const char* absent : {R"({"start_ms":5})", R"({"pid":0})", R"({"pid":"92"})", "92", "null"})
    EXPECT_EQ(agent(absent), std::nullopt) << absent;
}

TEST(TerminalContext, ValuesThatCountAsAbsent) {
  const TerminalContext context = read_terminal_context(
      json::parse(R"({"hook_event_name":3,"mewlark_wezterm_socket":"  ","mewlark_wt_pid":-1,"pid_chain":[1]})"));
  EXPECT_EQ(context.event, "");
  EXPECT_FALSE(context.wezterm_socket);  // blanks only
  EXPECT_FALSE(context.wt_pid);
  EXPECT_TRUE(context.pid_chain.empty());  // not a relay member
  EXPECT_EQ(read_terminal_context(json::parse(R"([{"mewlark_wt_pid":1}])")), TerminalContext{});
  EXPECT_EQ(read_terminal_context(json::parse(R"({"mewlark_wt_pid":4294967303})")).wt_pid, 7u);  // low 32 bits
}

}  // namespace
}  // namespace mewlark::terminal
