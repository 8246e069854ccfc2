// Reply interpretation, the fallback policy and the relay's own documents.

#include <gtest/gtest.h>

#include "mewlark/base/env.h"
#include "mewlark/hooks/relay.h"
#include "mewlark/hooks/replies.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::hooks {
namespace {

using nlohmann::json;
using Kind = ReplyRead::Kind;

// Checks the relay's decisions inside the test process, with no child and no pipe. One part turns
// what was read from the server into an exit code and an optional document to print, another gets
// the exit code from the environment when the app cannot decide, and the last builds Cursor's
// permission document from a verdict and the payload. Each table row stands alone; only the
// fallback test touches shared state, and it installs a fresh fake environment for each case.
struct ReplyCase {
  const char* name;
  ReplyRead read;
  // 0 allows, 2 denies, 99 means no usable decision and 100 a failed read.
  int decision;
  // nullopt means there is no document to print, which differs from a document that is JSON null.
  std::optional<json> output;
  // True only where a reply with the right id settled the matter, by allow, deny or a hook output.
  bool user_decided;
};

class Reply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Reply, Interpretation) {
  const auto& c = GetParam();
  // `abc` is the id the relay is waiting for, so a row has to carry it to get past the id check.
  ReplyOutcome o = interpret_reply(c.read, "abc");
  EXPECT_EQ(o.decision, c.decision);
  EXPECT_EQ(o.hook_output, c.output);
  EXPECT_EQ(o.user_decided, c.user_decided);
}

// Stands for a line read in full. Rows come with and without the final newline, and both must be
// accepted.
ReplyRead line(std::string text) { return {Kind::Line, std::move(text)}; }

// The id is required before anything else counts: `abd` with allow true still gives 99. A type
// that is missing or not a string is read as a permission reply, while an unknown string type
// gives no decision even with allow true. A missing `hook_output` gets a default allow document,
// but an explicit null is kept as null.
INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    ::testing::Values(
        ReplyCase{"timed_out", {Kind::TimedOut, ""}, 99, std::nullopt, false},
        ReplyCase{"read_error", {Kind::Error, "boom"}, 100, std::nullopt, false},
        ReplyCase{"closed", {Kind::Eof, ""}, 99, std::nullopt, false},
        ReplyCase{"blank", line("   \n"), 99, std::nullopt, false},
        ReplyCase{"malformed", line("{x\n"), 99, std::nullopt, false},
        ReplyCase{"not_object", line("[1]\n"), 99, std::nullopt, false},
        ReplyCase{"numeric_id", line(R"({"request_id":5,"allow":true})"), 99, std::nullopt, false},
        ReplyCase{"other_id", line(R"({"request_id":"abd","allow":true})"), 99, std::nullopt, false},
        ReplyCase{"allow_without_type", line(R"({"request_id":"abc","allow":true})"), 0, std::nullopt, true},
        ReplyCase{"deny_without_type", line(R"({"request_id":"abc","allow":false})"), 2, std::nullopt, true},
        ReplyCase{"allow_not_boolean", line(R"({"type":"permission_response","request_id":"abc","allow":"yes"})"), 99,
                  std::nullopt, false},
        ReplyCase{"permission_ignores_hook_output",
                  line(R"({"type":"permission_response","request_id":"abc","allow":false,"hook_output":{"a":1}})"), 2,
                  std::nullopt, true},
        ReplyCase{"hook_output_default", line(R"({"type":"hook_output","request_id":"abc"})"), 0,
                  json{{"hookSpecificOutput", {{"permissionDecision", "allow"}}}}, true},
        ReplyCase{"hook_output_null", line(R"({"type":"hook_output","request_id":"abc","hook_output":null})"), 0,
                  json(nullptr), true},
        ReplyCase{"question_without_output", line(R"({"type":"question_response","request_id":"abc"})"), 0,
                  json{{"hookSpecificOutput", {{"permissionDecision", "allow"}}}}, true},
        ReplyCase{"unknown_type", line(R"({"type":"later","request_id":"abc","allow":true})"), 99, std::nullopt,
                  false},
        ReplyCase{"numeric_type_reads_allow", line(R"({"type":3,"request_id":"abc","allow":true})"), 0, std::nullopt,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FallbackPolicy, Values) {
  // The first name wins as soon as it is set, even to an empty value: then `TINDREL_HOOK_FALLBACK`
  // is not consulted and the result is 0. Only the exact text `deny` blocks; neither case nor a
  // leading space is forgiven.
  const std::pair<std::vector<std::pair<std::string, std::string>>, int> cases[] = {
      {{}, 0},
      {{{"MEWLARK_HOOK_FALLBACK", "deny"}}, 2},
      {{{"MEWLARK_HOOK_FALLBACK", "Deny"}}, 0},
      {{{"MEWLARK_HOOK_FALLBACK", " deny"}}, 0},
      {{{"MEWLARK_HOOK_FALLBACK", ""}, {"TINDREL_HOOK_FALLBACK", "deny"}}, 0},
      {{{"TINDREL_HOOK_FALLBACK", "deny"}}, 2},
      {{{"MEWLARK_HOOK_FALLBACK", "passthrough"}, {"TINDREL_HOOK_FALLBACK", "deny"}}, 0},
  };
  for (const auto& [vars, code] : cases) {
    FakeEnv env;
    for (const auto& [k, v] : vars) env.set(k, v);
    // Declared inside the loop, so each case sees only its own variables and none left from the
    // one before.
    ScopedEnv scoped(env);
    EXPECT_EQ(run_fallback_policy("no-nonce"), code);
  }
}

TEST(CursorReply, TargetsPerEvent) {
  struct Case {
    json payload;
    std::string allow_text;
  };
  // The command is cut to 200 of its 250 characters. For a file, `file_path` hides `path` whenever
  // it is present: the number 3 gives `(file)` and an empty string stays empty. Without a known
  // target the event name stands in, and a payload that is not an object counts as `preToolUse`.
  const Case cases[] = {
      {json{{"hook_event_name", "beforeShellExecution"}, {"command", std::string(250, 'c')}},
       "Mewlark user approved Shell: " + std::string(200, 'c')},
      {json{{"hook_event_name", "beforeShellExecution"}}, "Mewlark user approved Shell: shell command"},
      {json{{"hook_event_name", "beforeReadFile"}, {"file_path", 3}, {"path", "/p"}}, "Mewlark user approved Read: (file)"},
      {json{{"hook_event_name", "beforeReadFile"}, {"path", "/p"}}, "Mewlark user approved Read: /p"},
      {json{{"hook_event_name", "beforeReadFile"}, {"file_path", ""}}, "Mewlark user approved Read: "},
      {json{{"hook_event_name", "beforeMCPExecution"}, {"tool_name", "t"}}, "Mewlark user approved MCP: beforeMCPExecution"},
      {json{{"hook_event_name", "subagentStart"}}, "Mewlark user approved subagentStart: subagentStart"},
      {json{{"hook_event_name", "preToolUse"}, {"tool_name", "Edit"}}, "Mewlark user approved Edit: preToolUse"},
      {json::array(), "Mewlark user approved preToolUse: preToolUse"},
  };
  for (const auto& c : cases) {
    json reply = cursor_permission_reply(CursorVerdict::Allow, &c.payload);
    EXPECT_EQ(reply["agent_message"], c.allow_text);
    EXPECT_EQ(reply["agentMessage"], c.allow_text);
  }
  // Index 7 is the `preToolUse` row with the tool `Edit`; inserting a row above it changes which
  // payload is tested here.
  json deny = cursor_permission_reply(CursorVerdict::Deny, &cases[7].payload);
  // Compares the serialized text, so the exact set of keys, their sorted order and the compact
  // form all count.
  EXPECT_EQ(deny.dump(), R"({"agentMessage":"Mewlark user denied permission for Edit; do not retry the same call.","agent_message":"Mewlark user denied permission for Edit; do not retry the same call.","continue":false,"permission":"deny","userMessage":"Mewlark user blocked Edit: preToolUse","user_message":"Mewlark user blocked Edit: preToolUse"})");
}

}  // namespace
}  // namespace mewlark::hooks
