#include <gtest/gtest.h>

#include "mewlark/app/dispatch/throughput.h"
#include "mewlark/base/env.h"

namespace mewlark {
namespace {

TEST(HookThroughput, Switch) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"off", false}, {"0", false}, {"", false}, {" Yes ", true}, {"TRUE", true}, {"on", true}};
  for (const auto& [value, expected] : cases) {
    FakeEnv env;
    if (value) env.set("MEWLARK_HOOK_DIAGNOSTICS", *value);
    env.set("TINDREL_HOOK_DIAGNOSTICS", "1");  // the first variable present decides
    if (!value) env.unset("TINDREL_HOOK_DIAGNOSTICS");
    ScopedEnv scoped(env);
    EXPECT_EQ(read_hook_diagnostics_switch(), expected) << value.value_or("<unset>");
  }
}

TEST(HookThroughput, KeysAndAgents) {
  EXPECT_EQ(throughput_key(agents::HookEvent(Json{{"tool_name", "Bash tool!"}}).tool_name), "Bash_tool");
  EXPECT_EQ(throughput_key(agents::HookEvent(Json{{"tool_name", "   "}}).tool_name), std::nullopt);
  EXPECT_EQ(throughput_key(agents::HookEvent(Json{{"tool_name", 3}}).tool_name), std::nullopt);
  EXPECT_TRUE(is_claude_or_codex_event(agents::HookEvent(Json{{"source", "Codex"}})));
  EXPECT_TRUE(is_claude_or_codex_event(agents::HookEvent(Json{{"agent", "claude"}})));
  EXPECT_FALSE(is_claude_or_codex_event(agents::HookEvent(Json{{"source", "cursor"}})));
  EXPECT_FALSE(is_claude_or_codex_event(agents::HookEvent(Json::array())));
}

TEST(HookThroughput, WindowClosesAtTenSeconds) {
  HookThroughput counters;
  const Json bash = {{"source", "claude"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}};
  const Json stop = {{"source", "  "}, {"agent", "codex"}, {"hook_event_name", "Stop"}};
  EXPECT_FALSE(record_hook_throughput(counters, agents::HookEvent(bash), 1000));
  EXPECT_FALSE(record_hook_throughput(counters, agents::HookEvent(stop), 10'999));  // 9,999 ms: only counted
  auto summary = record_hook_throughput(counters, agents::HookEvent(Json{{"hook_event_name", "Stop"}}), 11'000);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->elapsed_ms, 10'000);
  EXPECT_EQ(summary->total, 3u);
  EXPECT_EQ(summary->agents, (CountList{{"claude", 1}, {"codex", 1}, {"unknown", 1}}));
  EXPECT_EQ(summary->events, (CountList{{"Stop", 2}, {"PreToolUse", 1}}));
  EXPECT_EQ(summary->tools, (CountList{{"Bash", 1}}));
  EXPECT_EQ(counters.total, 0u);
  EXPECT_EQ(counters.window_start_ms, 11'000);
  EXPECT_TRUE(counters.agents.empty());
}

}  // namespace
}  // namespace mewlark
