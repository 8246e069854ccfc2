// The relay's lines as generated from protocol/hook_relay.json: what a builder writes is what the
// relay reads back, the one route of each event (its handler, and whether it blocks), and the
// context's two names.

#include <gtest/gtest.h>

#include "mewlark/base/relay_protocol.h"

namespace mewlark::relay {
namespace {

using Type = HookReply::Type;

TEST(RelayReplies, EachBuilderReadsBackAsItsKind) {
  const Json document = {{"hookSpecificOutput", {{"permissionDecision", "deny"}}}};
  struct Case {
    const char* name;
    Json line;
    Type type;
    std::optional<bool> allow;
    const Json* hook_output;
  } cases[] = {
      {"decision", permission_reply("r1", false), Type::PermissionResponse, false, nullptr},
      {"no decision", permission_reply("r1"), Type::PermissionResponse, std::nullopt, nullptr},
      {"answers", question_reply("r1", document), Type::QuestionResponse, std::nullopt, &document},
      {"document", hook_output_reply("r1", document), Type::HookOutput, std::nullopt, &document},
  };
  for (const auto& c : cases) {
    const HookReply read = read_hook_reply(c.line);
    ASSERT_NE(read.request_id, nullptr) << c.name;
    EXPECT_EQ(*read.request_id, "r1") << c.name;
    EXPECT_EQ(read.type, c.type) << c.name;
    EXPECT_EQ(read.allow, c.allow) << c.name;
    if (c.hook_output) {
      ASSERT_NE(read.hook_output, nullptr) << c.name;
      EXPECT_EQ(*read.hook_output, *c.hook_output) << c.name;
    } else {
      EXPECT_EQ(read.hook_output, nullptr) << c.name;
    }
  }
  // A type the relay does not know, and members of the wrong type.
  const HookReply odd = read_hook_reply(Json{{"type", "later"}, {"request_id", 5}, {"allow", "yes"}});
  EXPECT_EQ(odd.type, Type::Other);
  EXPECT_EQ(odd.request_id, nullptr);
  EXPECT_EQ(odd.allow, std::nullopt);
}

TEST(RelayBlocking, OnlyTheEventsWhoseRelayWaits) {
  struct Case {
    AgentKind source;
    std::string_view event;
    std::optional<std::string_view> tool;
    bool blocks;
  } cases[] = {
      {AgentKind::Claude, "PreToolUse", "Bash", true},
      {AgentKind::Claude, "PreToolUse", "AskUserQuestion", true},
      {AgentKind::Claude, "PreToolUse", "Task", false},
      {AgentKind::Claude, "PreToolUse", std::nullopt, false},
      {AgentKind::Claude, "PermissionRequest", "AskUserQuestion", true},
      {AgentKind::Claude, "PermissionRequest", "Bash", false},
      {AgentKind::Claude, "Elicitation", std::nullopt, true},
      {AgentKind::Claude, "preToolUse", "Bash", false},  // names are exact
      {AgentKind::Codex, "PermissionRequest", std::nullopt, true},
      {AgentKind::Codex, "PreToolUse", "Bash", false},
      {AgentKind::Cursor, "beforeReadFile", std::nullopt, true},
      {AgentKind::Cursor, "afterFileEdit", std::nullopt, false},
      {AgentKind::Gemini, "BeforeTool", "run_shell_command", false},
      {AgentKind::Aider, "PermissionRequest", std::nullopt, false},  // an agent that runs no relay
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_blocking_event(c.source, c.event, c.tool), c.blocks) << agent_info(c.source).key << " " << c.event;
}

TEST(RelayRoutes, EachEventGoesToItsHandler) {
  using enum HookHandler;
  struct Case {
    AgentKind source;
    std::string_view event;
    std::optional<std::string_view> tool;
    HookHandler handler;
  } cases[] = {
      {AgentKind::Claude, "PreToolUse", "Read", ToolCall},  // every call, not only the ones that block
      {AgentKind::Claude, "PermissionRequest", "AskUserQuestion", Question},
      {AgentKind::Claude, "PermissionRequest", "Bash", Plain},
      {AgentKind::Claude, "PostToolUse", "AskUserQuestion", QuestionSettled},
      {AgentKind::Claude, "PostToolUse", std::nullopt, Plain},
      {AgentKind::Codex, "PermissionRequest", "AskUserQuestion", CodexPermission},
      {AgentKind::Codex, "Elicitation", std::nullopt, Plain},
      {AgentKind::Cursor, "sessionEnd", std::nullopt, CursorSessionEnd},
      {AgentKind::Cursor, "SessionEnd", std::nullopt, Plain},
      {AgentKind::Cursor, "beforeShellExecution", std::nullopt, CursorPermission},
      // A source whose relay waits for nothing gets no card, whatever its event is named.
      {AgentKind::Gemini, "PreToolUse", "Bash", Plain},
      {AgentKind::Gemini, "SessionEnd", std::nullopt, SessionEnd},
      {AgentKind::Aider, "SessionEnd", std::nullopt, Plain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hook_route(c.source, c.event, c.tool).handler, c.handler) << agent_info(c.source).key << " " << c.event;

  // A message of no source, or of one that names no hooked agent, is Claude Code's.
  const std::string codex = "codex", cli = "mewlark-cli", upper = "Codex", aider = "aider";
  EXPECT_EQ(relay_agent(&codex), AgentKind::Codex);
  for (const std::string* other : {static_cast<const std::string*>(nullptr), &cli, &upper, &aider})
    EXPECT_EQ(relay_agent(other), AgentKind::Claude);
}

TEST(RelayContext, TheNameSentWinsOverTheOlderOne) {
  const Json both = {{"mewlark_wt_pid", nullptr}, {"tindrel_wt_pid", 7}};
  ASSERT_NE(context_member(both, context_key::wt_pid), nullptr);
  EXPECT_TRUE(context_member(both, context_key::wt_pid)->is_null());
  EXPECT_EQ(*context_member(Json{{"tindrel_wt_pid", 7}}, context_key::wt_pid), 7);
  EXPECT_EQ(context_member(Json{{"wt_pid", 7}}, context_key::wt_pid), nullptr);
  EXPECT_EQ(context_member(Json::array(), context_key::wt_pid), nullptr);
}

}  // namespace
}  // namespace mewlark::relay
