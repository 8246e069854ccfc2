// The Cursor and Gemini event names turned into the card fields Claude's events fill.

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/base/text.h"

namespace mewlark {

namespace {

const std::string kCheck = " \xE2\x9C\x93";  // " ✓"

// "<prefix><first line, 160>" of the found text, else the fallback.
std::string labelled(std::string_view prefix, const std::optional<std::string>& text,
                     std::string_view fallback) {
  if (!text) return std::string(fallback);
  return std::string(prefix) + first_line_truncated(*text, 160);
}

// A new prompt: the prompt line replaces `youSay` and clears the reply; the lists start over.
void start_prompt(const agents::HookEvent& event, Session& record) {
  if (const std::string* prompt = event.prompt.text()) {
    record.you_say = first_line_truncated(*prompt, 200);
    record.reply.reset();
  }
  record.tasks.clear();
  record.subagents.clear();
}

}  // namespace

void apply_cursor_event_line(const agents::HookEvent& line, Session& record) {
  const std::string* name = line.hook_event_name.text();
  if (!name) return;
  const std::string_view event = *name;
  const agents::CursorFields& fields = line.cursor;

  if (event == "beforeSubmitPrompt") {
    start_prompt(line, record);
  } else if (event == "stop" || event == "AfterAgentRun" || event == "afterAgentResponse") {
    if (const std::string* last = line.last_assistant_message.text()) {
      record.reply = first_line_truncated(*last, 200);
      record.status = "awaiting";
    } else {
      if (event != "afterAgentResponse") record.reply.reset();
      record.status = "idle";
    }
    return;
  } else if (event == "postToolUse" || event == "OnAgentTool") {
    record.reply = fields.tool.value_or("Tool") + kCheck;
  } else if (event == "afterFileEdit") {
    record.reply = labelled("Edit: ", fields.file, "File edited");
  } else if (event == "beforeReadFile") {
    record.reply = labelled("Read: ", fields.file, "Read file");
  } else if (event == "beforeShellExecution") {
    record.reply = labelled("Shell: ", fields.command, "Shell command");
  } else if (event == "afterShellExecution") {
    record.reply = "Shell" + kCheck;
  } else if (event == "beforeMCPExecution") {
    const auto& server = fields.mcp_server;
    const auto& tool = fields.mcp_tool;
    std::optional<std::string> label;
    if (server && tool) label = *server + "/" + *tool;
    else if (server) label = server;
    else label = tool;
    record.reply = labelled("MCP: ", label, "MCP tool");
  } else if (event == "afterMCPExecution") {
    record.reply = "MCP" + kCheck;
  } else if (event == "afterAgentThought") {
    record.reply = "Thinking";
  } else if (event == "OnAgentPermission") {
    record.reply = permission_prompt_text(fields.permission_subject);
  } else if (event != "BeforeAgentRun") {
    return;  // no Cursor event line, or the start of a session that has no prompt yet
  }
  record.status = "active";
}

void apply_gemini_event_line(const agents::HookEvent& line, Session& record) {
  const std::string* name = line.hook_event_name.text();
  if (!name) return;
  const std::string_view event = *name;
  const std::string* tool_name = line.tool_name.text();

  if (event == "BeforeAgent") {
    start_prompt(line, record);
  } else if (event == "AfterAgent") {
    if (const std::string* prompt = line.prompt.text())
      record.you_say = first_line_truncated(*prompt, 200);
    const std::string* answer = line.last_assistant_message.present() ? line.last_assistant_message.text()
                                                                      : line.prompt_response.text();
    if (answer) {
      record.reply = first_line_truncated(*answer, 200);
      record.status = "awaiting";
    } else {
      record.status = "idle";
    }
    return;
  } else if (event == "BeforeTool") {
    if (tool_name) record.reply = "Tool: " + *tool_name;
  } else if (event == "AfterTool") {
    if (tool_name) record.reply = *tool_name + kCheck;
  } else if (event == "PreCompress") {
    if (trim_ws(record.title).empty()) record.title = agent_info(AgentKind::Gemini).display;
    record.reply = "Preparing context";
  } else {
    return;
  }
  record.status = "active";
}

}  // namespace mewlark
