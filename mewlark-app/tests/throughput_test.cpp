/*
 * Checks the optional counting of hook events: the switch that turns it on, the cleaning of tool
 * names into keys, the choice of agents, and the ten-second window that ends in a summary. Times
 * are passed in as plain milliseconds, so no clock is involved.
 */
#include <gtest/gtest.h>

#include "mewlark/app/dispatch/throughput.h"
#include "mewlark/base/env.h"
#include "mewlark/base/env_fake.h"

namespace mewlark {
namespace {

TEST(HookThroughput, Switch) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"off", false}, {"0", false}, {"", false}, {" Yes ", true}, {"TRUE", true}, {"on", true}};
  for (const auto& [value, expected] : cases) {
    FakeEnv env;
    // The Mewlark variable wins whenever it is set, even to an empty string: "" gives false
    // although the other variable holds "1". In the nullopt case both are unset, which tests the
    // default.
    if (value) env.set("MEWLARK_HOOK_DIAGNOSTICS", *value);
    env.set("TINDREL_HOOK_DIAGNOSTICS", "1");  // the first variable present decides
    if (!value) env.unset("TINDREL_HOOK_DIAGNOSTICS");
    ScopedEnv scoped(env);
    EXPECT_EQ(read_hook_diagnostics_switch(), expected) << value.value_or("<unset>");
  }
}

TEST(HookThroughput, KeysAndAgents) {
  const Json spaced = {{"tool_name", "Bash tool!"}}, blank = {{"tool_name", "   "}}, number = {{"tool_name", 3}};
  // The inner space becomes an underscore and the trailing "!" is dropped. A blank name or one
  // that is not a string gives no key.
  EXPECT_EQ(throughput_key(agents::HookEvent(spaced).tool_name), "Bash_tool");
  EXPECT_EQ(throughput_key(agents::HookEvent(blank).tool_name), std::nullopt);
  EXPECT_EQ(throughput_key(agents::HookEvent(number).tool_name), std::nullopt);
  const Json codex = {{"source", "Codex"}}, claude = {{"agent", "claude"}}, cursor = {{"source", "cursor"}};
  const Json array = Json::array();
  EXPECT_TRUE(is_claude_or_codex_event(agents::HookEvent(codex)));
  EXPECT_TRUE(is_claude_or_codex_event(agents::HookEvent(claude)));
  EXPECT_FALSE(is_claude_or_codex_event(agents::HookEvent(cursor)));
  EXPECT_FALSE(is_claude_or_codex_event(agents::HookEvent(array)));
}

TEST(HookThroughput, WindowClosesAtTenSeconds) {
  HookThroughput counters;
  const Json bash = {{"source", "claude"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}};
  // The blank source is passed over in favour of the agent field, so this event counts for codex.
  const Json stop = {{"source", "  "}, {"agent", "codex"}, {"hook_event_name", "Stop"}};
  EXPECT_FALSE(record_hook_throughput(counters, agents::HookEvent(bash), 1000));
  EXPECT_FALSE(record_hook_throughput(counters, agents::HookEvent(stop), 10'999));  // 9,999 ms: only counted
  const Json unnamed_stop = {{"hook_event_name", "Stop"}};
  // The first event opened the window at 1,000, so 11,000 is exactly 10,000 ms later and closes
  // it. The closing event is part of the summary, which makes the total 3.
  auto summary = record_hook_throughput(counters, agents::HookEvent(unnamed_stop), 11'000);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->elapsed_ms, 10'000);
  EXPECT_EQ(summary->total, 3u);
  EXPECT_EQ(summary->agents, (CountList{{"claude", 1}, {"codex", 1}, {"unknown", 1}}));
  // The larger count comes first, although PreToolUse was seen before Stop.
  EXPECT_EQ(summary->events, (CountList{{"Stop", 2}, {"PreToolUse", 1}}));
  EXPECT_EQ(summary->tools, (CountList{{"Bash", 1}}));
  EXPECT_EQ(counters.total, 0u);
  // The next window starts at the time of the closing event, with its counters back at zero.
  EXPECT_EQ(counters.window_start_ms, 11'000);
  EXPECT_TRUE(counters.agents.empty());
}

}  // namespace
}  // namespace mewlark
