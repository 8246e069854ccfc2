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
    std::string_view source, event;
    std::optional<std::string_view> tool;
    bool blocks;
  } cases[] = {
      {"claude", "PreToolUse", "Bash", true},
      {"claude", "PreToolUse", "AskUserQuestion", true},
      {"claude", "PreToolUse", "Task", false},
      {"claude", "PreToolUse", std::nullopt, false},
      {"claude", "PermissionRequest", "AskUserQuestion", true},
      {"claude", "PermissionRequest", "Bash", false},
      {"claude", "Elicitation", std::nullopt, true},
      {"claude", "preToolUse", "Bash", false},  // names are exact
      {"codex", "PermissionRequest", std::nullopt, true},
      {"codex", "PreToolUse", "Bash", false},
      {"cursor", "beforeReadFile", std::nullopt, true},
      {"cursor", "afterFileEdit", std::nullopt, false},
      {"gemini", "BeforeTool", "run_shell_command", false},
      {"other", "PermissionRequest", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_blocking_event(c.source, c.event, c.tool), c.blocks) << c.source << " " << c.event;
}

TEST(RelayRoutes, EachEventGoesToItsHandler) {
  using enum HookHandler;
  struct Case {
    std::string_view source, event;
    std::optional<std::string_view> tool;
    HookHandler handler;
  } cases[] = {
      {"claude", "PreToolUse", "Read", ToolCall},  // every call, not only the ones that block
      {"claude", "PermissionRequest", "AskUserQuestion", Question},
      {"claude", "PermissionRequest", "Bash", Plain},
      {"claude", "PostToolUse", "AskUserQuestion", QuestionSettled},
      {"claude", "PostToolUse", std::nullopt, Plain},
      {"codex", "PermissionRequest", "AskUserQuestion", CodexPermission},
      {"codex", "Elicitation", std::nullopt, Plain},
      {"cursor", "sessionEnd", std::nullopt, CursorSessionEnd},
      {"cursor", "SessionEnd", std::nullopt, Plain},
      {"cursor", "beforeShellExecution", std::nullopt, CursorPermission},
      // A source whose relay waits for nothing gets no card, whatever its event is named.
      {"gemini", "PreToolUse", "Bash", Plain},
      {"gemini", "SessionEnd", std::nullopt, SessionEnd},
      {"other", "SessionEnd", std::nullopt, Plain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hook_route(c.source, c.event, c.tool).handler, c.handler) << c.source << " " << c.event;

  // A message of no source, or of one the relay does not name, is Claude Code's.
  const std::string codex = "codex", cli = "mewlark-cli", upper = "Codex";
  EXPECT_EQ(relay_source(&codex), "codex");
  for (const std::string* other : {static_cast<const std::string*>(nullptr), &cli, &upper})
    EXPECT_EQ(relay_source(other), "claude");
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
