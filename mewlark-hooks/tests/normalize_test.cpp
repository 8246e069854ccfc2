// Per-agent normalisation of hook payloads.

#include <gtest/gtest.h>

#include "mewlark/base/env.h"
#include "mewlark/hooks/normalize.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::hooks {
namespace {

using nlohmann::json;

// A row states only the members it cares about; others that normalising adds, such as terminal, go
// unchecked.
struct NormCase {
  const char* name;
  AgentKind source;
  json in;
  json expected_changes;  // members expected after normalisation (checked one by one)
  // Keys that must still be missing afterwards; the default lets most rows leave this out.
  std::vector<std::string> absent = {};
};

class Normalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalize, RewritesPerAgent) {
  const NormCase& c = GetParam();
  // Set for all rows, but it shows only where a Gemini payload has no session_id of its own:
  // gemini_unknown_event_kept expects "gemini:env-gem".
  FakeEnv env{{"GEMINI_SESSION_ID", "env-gem"}};
  ScopedEnv scoped(env);
  // Works on a copy, since normalising edits in place and c.in is needed again below.
  json payload = c.in;
  normalize_hook_payload(payload, c.source);
  for (const auto& [key, value] : c.expected_changes.items()) EXPECT_EQ(payload[key], value) << key;
  for (const auto& key : c.absent) EXPECT_FALSE(payload.contains(key)) << key;
  // Nothing is ever removed.
  for (const auto& [key, value] : c.in.items()) EXPECT_TRUE(payload.contains(key)) << key;
}

// Claude defaults fill only absent keys, and a null counts as present. Codex session ids are
// trimmed and prefixed once: "  a1 " gives "codex:a1", and "codex:a1" stays as it is, while the
// number 5 is left alone. Codex and Cursor fall back to conversation_id. Cursor's
// before-shell-execution becomes beforeShellExecution and also yields the tool name Shell. Under
// output, Cursor prefers message to text and Gemini text to message; Gemini's prompt_response
// comes before both. A Codex event outside the table adds no hook_event_name.
INSTANTIATE_TEST_SUITE_P(
    Agents, Normalize,
    ::testing::Values(
        NormCase{"claude_defaults", AgentKind::Claude, {{"hook_event_name", "Stop"}},
                 {{"source", "claude"}, {"agent", "Claude"}, {"terminal", "Windows Terminal"}}},
        NormCase{"claude_keeps_present_null", AgentKind::Claude,
                 {{"source", nullptr}, {"agent", "A"}, {"terminal", "T"}, {"cwd", "/x"}},
                 {{"source", nullptr}, {"agent", "A"}, {"terminal", "T"}, {"cwd", "/x"}}},
        NormCase{"codex_event_kept_when_present", AgentKind::Codex,
                 {{"hook_event_name", "x"}, {"codex_event_type", "session-start"}}, {{"hook_event_name", "x"}}},
        NormCase{"codex_event_from_type", AgentKind::Codex, {{"codex_event_type", "session-start"}},
                 {{"hook_event_name", "SessionStart"}, {"agent", "Codex"}, {"terminal", "Codex TUI"}}},
        NormCase{"codex_event_outside_table", AgentKind::Codex, {{"event", "Compact"}}, {}, {"hook_event_name"}},
        NormCase{"codex_session_trimmed_and_prefixed", AgentKind::Codex, {{"session_id", "  a1 "}},
                 {{"session_id", "codex:a1"}}},
        NormCase{"codex_session_already_prefixed", AgentKind::Codex, {{"session_id", "codex:a1"}},
                 {{"session_id", "codex:a1"}}},
        NormCase{"codex_session_from_conversation", AgentKind::Codex, {{"conversation_id", "c9"}},
                 {{"session_id", "codex:c9"}}},
        NormCase{"codex_no_session", AgentKind::Codex, {{"session_id", 5}}, {{"session_id", 5}}},
        NormCase{"codex_prompt_from_tool_input_text", AgentKind::Codex,
                 {{"tool_input", {{"text", "do it"}}}, {"codex_last_assistant_message", "done"},
                  {"codex_transcript_path", "/t.jsonl"}},
                 {{"prompt", "do it"}, {"last_assistant_message", "done"}, {"transcript_path", "/t.jsonl"}}},
        NormCase{"codex_prompt_null_kept", AgentKind::Codex, {{"prompt", nullptr}, {"tool_input", {{"text", "x"}}}},
                 {{"prompt", nullptr}}},
        NormCase{"cursor_shell_tool", AgentKind::Cursor, {{"hook_event_name", "beforeShellExecution"}},
                 {{"tool_name", "Shell"}}},
        NormCase{"cursor_kebab_event_then_tool", AgentKind::Cursor, {{"hook_event_name", "before-shell-execution"}},
                 {{"hook_event_name", "beforeShellExecution"}, {"tool_name", "Shell"}}},
        NormCase{"cursor_post_tool_from_tool", AgentKind::Cursor, {{"hook_event_name", "postToolUse"}, {"tool", "Write"}},
                 {{"tool_name", "Write"}}},
        NormCase{"cursor_post_tool_from_name", AgentKind::Cursor, {{"hook_event_name", "PostToolUse"}, {"name", "Grep"}},
                 {{"hook_event_name", "postToolUse"}, {"tool_name", "Grep"}}},
        NormCase{"cursor_post_tool_without_tool", AgentKind::Cursor, {{"hook_event_name", "postToolUse"}}, {},
                 {"tool_name"}},
        NormCase{"cursor_blank_session_falls_to_conversation", AgentKind::Cursor,
                 {{"session_id", "   "}, {"conversation_id", "k"}}, {{"session_id", "cursor:k"}}},
        NormCase{"cursor_pre_tool_use_unchanged", AgentKind::Cursor, {{"hook_event_name", "preToolUse"}},
                 {{"hook_event_name", "preToolUse"}}, {"tool_name"}},
        NormCase{"cursor_event_from_hook_key", AgentKind::Cursor, {{"hook", "on_agent_tool"}},
                 {{"hook_event_name", "OnAgentTool"}}},
        NormCase{"cursor_reply_order", AgentKind::Cursor,
                 {{"output", {{"text", "t"}, {"message", "m"}}}, {"user_message", "u"}},
                 {{"last_assistant_message", "m"}, {"prompt", "u"}}},
        NormCase{"gemini_snake_event", AgentKind::Gemini, {{"hook_event_name", "after_tool"}, {"session_id", "g1"}},
                 {{"hook_event_name", "AfterTool"}, {"session_id", "gemini:g1"}, {"terminal", "Gemini CLI"}}},
        NormCase{"gemini_unknown_event_kept", AgentKind::Gemini, {{"hook_event_name", "Whatever"}},
                 {{"hook_event_name", "Whatever"}, {"session_id", "gemini:env-gem"}}},
        NormCase{"gemini_reply_order", AgentKind::Gemini,
                 {{"prompt_response", "p"}, {"response", "r"}, {"output", {{"text", "t"}, {"message", "m"}}}},
                 {{"last_assistant_message", "p"}}},
        NormCase{"gemini_output_text_first", AgentKind::Gemini, {{"output", {{"text", "t"}, {"message", "m"}}}},
                 {{"last_assistant_message", "t"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeGemini, SessionFromEnvironment) {
  json payload = json::object();
  {
    // A variable that is set but empty is still used, which leaves the bare prefix "gemini:"; only
    // an unset one gives no session_id. The inner block ends this environment before the next is
    // installed.
    FakeEnv env{{"GEMINI_SESSION_ID", ""}};
    ScopedEnv scoped(env);
    normalize_hook_payload(payload, AgentKind::Gemini);
  }
  EXPECT_EQ(payload["session_id"], "gemini:");
  // A new object is needed because the first one already carries a session_id.
  json unset = json::object();
  FakeEnv none;
  ScopedEnv scoped(none);
  normalize_hook_payload(unset, AgentKind::Gemini);
  EXPECT_FALSE(unset.contains("session_id"));
  // cwd is filled in even with an empty environment; only its type is checked, not its value.
  EXPECT_TRUE(unset["cwd"].is_string());
}

TEST(JsonReaders, TrimAndType) {
  // Holds the ways a string field can fail: blank after trimming, or of another type; "zz" below
  // adds the missing key. All three give nullopt, so a caller cannot tell them apart.
  json o{{"a", "  x "}, {"b", "   "}, {"c", 3}, {"n", {{"i", " y"}}}, {"name", "nm"}};
  EXPECT_EQ(json_str_field(o, "a"), "x");
  EXPECT_EQ(json_str_field(o, "b"), std::nullopt);
  EXPECT_EQ(json_str_field(o, "c"), std::nullopt);
  EXPECT_EQ(json_str_field(o, "zz"), std::nullopt);
  EXPECT_EQ(json_nested_str_field(o, "n", "i"), "y");
  // The outer member is a string, not an object: the nested reader reports nothing, where a plain
  // keyed lookup on that string would throw.
  EXPECT_EQ(json_nested_str_field(o, "a", "i"), std::nullopt);
  // The name member is the fallback when no value is passed in; a given value wins even though
  // name is present.
  EXPECT_EQ(str_field_or_name(std::nullopt, o), "nm");
  EXPECT_EQ(str_field_or_name("given", o), "given");
}

}  // namespace
}  // namespace mewlark::hooks
