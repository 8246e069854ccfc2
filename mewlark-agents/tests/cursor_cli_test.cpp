/*
 * Checks how Cursor hook payloads become permission requests. The event name selects the risk and
 * the way tool and target are found; the request then also carries the tool input, the session and
 * the event it came from. Payloads whose event is not handled give no request, and the last test
 * follows a request into its JSON form.
 */
#include "mewlark/agents/cursor_cli.h"

#include <gtest/gtest.h>

namespace mewlark::agents {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

TEST(CursorToolEvent, ExactNames) {
  // Names are compared with their case: "preToolUse" is accepted and "PreToolUse" is not.
  for (const char* yes : {"preToolUse", "beforeShellExecution", "beforeMCPExecution", "beforeReadFile", "subagentStart"})
    EXPECT_TRUE(is_cursor_tool_event(yes)) << yes;
  for (const char* no : {"PreToolUse", "beforeSubmitPrompt", "beforereadfile", "", "sessionEnd"})
    EXPECT_FALSE(is_cursor_tool_event(no)) << no;
}

struct CursorCase {
  const char* payload;
  const char* tool;
  std::string target;
  const char* risk;
};

TEST(CursorPermission, Table) {
  // Longer than the target may be: of these 250 characters, 200 are kept.
  const std::string long_command(250, 'c');
  const std::string long_shell = R"({"hook_event_name":"beforeShellExecution","command":")" + long_command + R"("})";
  // The first key present decides, even when its value is unusable: a file_path of 3 gives
  // "(file)" although path holds "p", and a server_name of 1 gives "mcp" although server is "s".
  // An empty file_path is kept, but an empty command becomes "shell command". A tool name nested
  // in tool_input is not used as the tool. The row built from long_shell only points into that
  // string, which has to outlive the loop.
  const CursorCase cases[] = {
      {R"({"hook_event_name":"beforeReadFile"})", "Read", "(file)", "low"},
      {R"({"hook_event_name":"beforeReadFile","file_path":3,"path":"p"})", "Read", "(file)", "low"},
      {R"({"hook_event_name":"beforeReadFile","path":"p"})", "Read", "p", "low"},
      {R"({"hook_event_name":"beforeReadFile","file_path":""})", "Read", "", "low"},
      {R"({"hook_event_name":"beforeShellExecution","command":""})", "Shell", "shell command", "high"},
      {R"({"hook_event_name":"beforeShellExecution","command":["ls"]})", "Shell", "shell command", "high"},
      {long_shell.c_str(), "Shell", std::string(200, 'c'), "high"},
      {R"({"hook_event_name":"beforeMCPExecution","server":"fs","tool_name":"read_file"})", "MCP", "fs::read_file", "medium"},
      {R"({"hook_event_name":"beforeMCPExecution"})", "MCP", "mcp::call", "medium"},
      {R"({"hook_event_name":"beforeMCPExecution","server_name":1,"server":"s","tool":"t"})", "MCP", "mcp::t", "medium"},
      {R"({"hook_event_name":"preToolUse","tool_name":"Write"})", "Write", "Write", "low"},
      {R"({"hook_event_name":"preToolUse"})", "preToolUse", "preToolUse", "low"},
      {R"({"hook_event_name":"subagentStart","tool":"explorer"})", "explorer", "explorer", "medium"},
      {R"({"hook_event_name":"subagentStart","tool_input":{"tool_name":"x"}})", "subagentStart", "subagentStart", "medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto request = normalize_cursor_permission(HookEvent(J(c.payload)), "rid");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->tool, c.tool);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->risk, c.risk);
    EXPECT_EQ(request->agent, "Cursor");
    EXPECT_FALSE(request->diff);
    EXPECT_EQ(request->cursor_event, J(c.payload)["hook_event_name"].get<std::string>());
  }
}

TEST(CursorPermission, OtherEventsGiveNone) {
  // An event name that is missing or not a string gives an empty result, not an exception.
  for (const char* payload : {R"({"hook_event_name":"sessionStart"})", R"({"hook_event_name":"PreToolUse"})",
                              R"({"hook_event_name":3})", R"({})"}) {
    EXPECT_FALSE(normalize_cursor_permission(HookEvent(J(payload)), "r")) << payload;
  }
}

TEST(CursorPermission, ToolInputBuiltFromTopLevelKeys) {
  auto built = normalize_cursor_permission(
      HookEvent(J(R"({"hook_event_name":"beforeShellExecution","command":"ls","url":"u","cwd":"/w","session_id":"abc"})")), "r");
  // Only keys that describe the call are copied; cwd is left out, and session_id goes to its own
  // field.
  EXPECT_EQ(built->tool_input, J(R"({"command":"ls","url":"u"})"));
  EXPECT_EQ(built->session_id, "abc");
  auto all = normalize_cursor_permission(
      HookEvent(J(R"({"hook_event_name":"preToolUse","command":1,"file_path":2,"path":3,"tool_name":"t","tool":4,)"
        R"("server_name":5,"server":6,"url":7,"args":[8],"input":{"i":9},"other":10})")),
      "r");
  // All ten recognised keys are copied with their values unconverted, such as the number 1 for
  // command. "hook_event_name" and "other" stay out.
  EXPECT_EQ(all->tool_input.size(), 10u);
  EXPECT_FALSE(all->tool_input.contains("other"));
  EXPECT_EQ(normalize_cursor_permission(HookEvent(J(R"({"hook_event_name":"preToolUse"})")), "r")->tool_input, Json::object());
  // A tool_input that is present wins even when it is null, so the command beside it is not used
  // to build one.
  EXPECT_TRUE(normalize_cursor_permission(HookEvent(J(R"({"hook_event_name":"preToolUse","tool_input":null,"command":"x"})")), "r")
                  ->tool_input.is_null());
}

TEST(CursorPermission, JsonCarriesTheCursorEvent) {
  Json record = to_json(*normalize_cursor_permission(HookEvent(J(R"({"hook_event_name":"beforeReadFile"})")), "r"));
  EXPECT_EQ(record["cursor_event"], "beforeReadFile");
  EXPECT_EQ(record["session_id"], "cursor:anon");
  EXPECT_TRUE(record["diff"].is_null());
}

}  // namespace
}  // namespace mewlark::agents
