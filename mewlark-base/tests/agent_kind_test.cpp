// The agents as generated from protocol/hook_relay.json: the texts other programs read (the agents'
// documents, the page, earlier versions' records) stay byte for byte, and a name, an id or a display
// text leads back to its agent.

#include <gtest/gtest.h>

#include <string>

#include "mewlark/base/agent_kind.h"

namespace mewlark {
namespace {

TEST(AgentKinds, TheTextsPeersReadStayAsTheyAre) {
  struct Case {
    AgentKind kind;
    std::string_view key, display, id_prefix, live_prefix, relay_terminal, anon_session, relay_arguments;
    size_t hook_events;
  } cases[] = {
      {AgentKind::Claude, "claude", "Claude", "", "claude-live:", "Windows Terminal", "anon", "", 10},
      {AgentKind::Codex, "codex", "Codex", "codex:", "", "Codex TUI", "anon", "--source codex", 6},
      {AgentKind::Cursor, "cursor", "Cursor", "cursor:", "", "Cursor", "cursor:anon", "--source cursor", 18},
      {AgentKind::Gemini, "gemini", "Gemini", "gemini:", "", "Gemini CLI", "", "--source gemini", 8},
      {AgentKind::Aider, "aider", "Aider", "", "aider-live:", "", "", "", 0},
  };
  ASSERT_EQ(std::size(cases), kAgentKinds.size());
  for (const Case& c : cases) {
    const AgentKindInfo& info = agent_info(c.kind);
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.key, c.key);
    EXPECT_EQ(info.display, c.display);
    EXPECT_EQ(info.id_prefix, c.id_prefix);
    EXPECT_EQ(info.live_prefix, c.live_prefix);
    EXPECT_EQ(info.relay_terminal, c.relay_terminal);
    EXPECT_EQ(info.anon_session, c.anon_session);
    EXPECT_EQ(info.relay_arguments, c.relay_arguments);
    EXPECT_EQ(info.hook_events.size(), c.hook_events);
    EXPECT_EQ(info.hooked(), c.hook_events > 0);
  }
  // The relay's sources keep the numbers the relay has always given them.
  EXPECT_EQ(static_cast<int>(AgentKind::Claude), 0);
  EXPECT_EQ(static_cast<int>(AgentKind::Gemini), 3);
  EXPECT_EQ(kDefaultAgent, AgentKind::Claude);
}

TEST(AgentKinds, NamesAndIdsLeadBackToTheirAgent) {
  EXPECT_EQ(agent_by_key("codex"), AgentKind::Codex);
  EXPECT_EQ(agent_by_key("aider"), AgentKind::Aider);
  for (std::string_view other : {"Codex", "", "mewlark-cli", "codex "}) EXPECT_EQ(agent_by_key(other), std::nullopt) << other;

  EXPECT_EQ(agent_by_display("Gemini"), AgentKind::Gemini);
  EXPECT_EQ(agent_by_display("cLAUDE"), AgentKind::Claude);
  for (std::string_view other : {"Claude Code", "Qwen", "", "Gemin"}) EXPECT_EQ(agent_by_display(other), std::nullopt);

  EXPECT_EQ(agent_by_id_prefix("cursor:abc"), AgentKind::Cursor);
  EXPECT_EQ(agent_by_id_prefix("gemini:"), AgentKind::Gemini);
  // Claude Code's ids are its own, and the placeholders of processes are no hook session's.
  for (std::string_view other : {"0f3c-11", "claude-live:12", "aider-live:7", "Codex:x", "anon-5"})
    EXPECT_EQ(agent_by_id_prefix(other), std::nullopt) << other;
}

}  // namespace
}  // namespace mewlark
