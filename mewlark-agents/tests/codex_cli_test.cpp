/*
 * Pins how a Codex hook event turns into a permission request and how a decision goes back as
 * JSON. Table rows are spliced into a PermissionRequest event, normalized, and compared field by
 * field. Further tests hold that an event with another name, or with none, gives no request, and
 * that allow and deny serialize to exact strings.
 */
#include "mewlark/agents/codex_cli.h"

#include <gtest/gtest.h>

#include "mewlark/base/json.h"

namespace mewlark::agents {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

struct CodexCase {
  const char* tool_fields;  // "tool_name" and "tool_input" members
  const char* tool;
  // A shell command is cut to 200 characters here. Other tools without a usable path fall back to
  // the tool name plus " call", but a shell command that is absent or not a string leaves this
  // empty.
  std::string target;
  // Holds the whole command: the 210-character one gives 212 characters here with its "$ ",
  // against 200 in target.
  std::optional<std::string> diff;
  const char* risk;
};

TEST(CodexPermission, Table) {
  const std::string long_command(210, 'z');
  // Must stay a named string, since its row keeps only the c_str() pointer until the loop ends.
  const std::string long_shell = R"("tool_name":"shell","tool_input":{"command":")" + long_command + R"("})";
  // Tool names match by exact case: "shell" is high risk, "Shell" is low and its command is not
  // shown. For apply_patch a number under patch is not passed over in favour of diff, nor one
  // under file_path in favour of path, so that row ends with no diff and the generic target.
  const CodexCase cases[] = {
      {R"("tool_name":"shell","tool_input":{"command":"ls -la"})", "shell", "ls -la", "$ ls -la", "high"},
      {long_shell.c_str(), "shell", std::string(200, 'z'), "$ " + long_command, "high"},
      {R"("tool_name":"shell","tool_input":{"command":["bash","-lc","ls"]})", "shell", "", std::nullopt, "high"},
      {R"("tool_name":"shell_command","tool_input":{"command":"pwd"})", "shell_command", "pwd", "$ pwd", "high"},
      {R"("tool_name":"Bash")", "Bash", "", std::nullopt, "high"},
      {R"("tool_name":"Shell","tool_input":{"command":"pwd"})", "Shell", "Shell call", std::nullopt, "low"},
      {R"("tool_name":"apply_patch","tool_input":{"patch":"*** Begin Patch\n","path":"a.rs"})", "apply_patch",
       "a.rs", "*** Begin Patch\n", "medium"},
      {R"("tool_name":"apply_patch","tool_input":{"patch":1,"diff":"d","file_path":2,"path":"p"})", "apply_patch",
       "apply_patch call", std::nullopt, "medium"},
      {R"("tool_name":"apply_patch","tool_input":{"old_string":"a\n","new_string":"b\n"})", "apply_patch",
       "apply_patch call", "-a\n+b\n", "medium"},
      {R"("tool_name":"apply_patch","tool_input":{"content":"x\ny"})", "apply_patch", "apply_patch call", "+x\n+y",
       "medium"},
      {R"("tool_name":"apply_patch","tool_input":{})", "apply_patch", "apply_patch call", std::nullopt, "medium"},
      {R"("tool_name":"mcp__files__read","tool_input":{"file_path":"x"})", "mcp__files__read",
       "mcp__files__read call", std::nullopt, "medium"},
      {R"("tool_name":"Read","tool_input":{"file_path":"src/a.rs"})", "Read", "src/a.rs", std::nullopt, "low"},
      {R"("tool_name":"KillShell")", "KillShell", "KillShell call", std::nullopt, "high"},
      {R"("tool_name":"Write","tool_input":{"file_path":"w","content":"c"})", "Write", "w", "+c", "medium"},
      {R"("tool_input":{"command":"ls"})", "Unknown", "Unknown call", std::nullopt, "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_fields);
    auto request =
        normalize_codex_permission(HookEvent(J(std::string(R"({"hook_event_name":"PermissionRequest",)") + c.tool_fields + "}")), "r");
    // An empty result ends the test here, because the lines below dereference it.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->agent, "Codex");
    EXPECT_EQ(request->tool, c.tool);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->diff, c.diff);
    EXPECT_EQ(request->risk, c.risk);
  }
}

TEST(CodexPermission, OnlyPermissionRequests) {
  EXPECT_FALSE(normalize_codex_permission(HookEvent(J(R"({"hook_event_name":"PreToolUse","tool_name":"shell"})")), "r"));
  EXPECT_FALSE(normalize_codex_permission(HookEvent(J(R"({"tool_name":"shell"})")), "r"));
}

TEST(CodexPermissionDecision, Documents) {
  // Compared as text, so member order counts too: decision comes before hookEventName.
  EXPECT_EQ(to_json_compact(codex_permission_decision(true)),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(to_json_compact(codex_permission_decision(false)),
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})");
}

}  // namespace
}  // namespace mewlark::agents
