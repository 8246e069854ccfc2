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
  if (const std::string* prompt = event.prompt.text) {
    record.you_say = first_line_truncated(*prompt, 200);
    record.reply.reset();
  }
  record.tasks.clear();
  record.subagents.clear();
}

}  // namespace

void apply_cursor_event_line(const agents::HookEvent& line, Session& record) {
  const std::string* name = line.hook_event_name.text;
  if (!name) return;
  const std::string_view event = *name;
  // Cursor names its tool, file or command in any of several members, its own or its input's.
  const Json& message = line.raw;

  if (event == "beforeSubmitPrompt") {
    start_prompt(line, record);
  } else if (event == "stop" || event == "AfterAgentRun" || event == "afterAgentResponse") {
    if (const std::string* last = line.last_assistant_message.text) {
      record.reply = first_line_truncated(*last, 200);
      record.status = "awaiting";
    } else {
      if (event != "afterAgentResponse") record.reply.reset();
      record.status = "idle";
    }
    return;
  } else if (event == "postToolUse" || event == "OnAgentTool") {
    record.reply = tool_input_of(message, {"tool_name", "tool", "name"}).value_or("Tool") + kCheck;
  } else if (event == "afterFileEdit") {
    record.reply = labelled("Edit: ", tool_input_of(message, {"file_path", "path", "uri"}), "File edited");
  } else if (event == "beforeReadFile") {
    record.reply = labelled("Read: ", tool_input_of(message, {"file_path", "path", "uri"}), "Read file");
  } else if (event == "beforeShellExecution") {
    record.reply = labelled("Shell: ", tool_input_of(message, {"command", "shell_command"}), "Shell command");
  } else if (event == "afterShellExecution") {
    record.reply = "Shell" + kCheck;
  } else if (event == "beforeMCPExecution") {
    auto server = tool_input_of(message, {"server", "server_name", "mcp_server"});
    auto tool = tool_input_of(message, {"tool", "tool_name", "name"});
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
    record.reply = permission_prompt_text(tool_input_of(message, {"tool_name", "tool", "command"}));
  } else if (event != "sessionStart" && event != "BeforeAgentRun") {
    return;  // not a Cursor event line: nothing changes
  }
  record.status = "active";
}

void apply_gemini_event_line(const agents::HookEvent& line, Session& record) {
  const std::string* name = line.hook_event_name.text;
  if (!name) return;
  const std::string_view event = *name;
  const std::string* tool_name = line.tool_name.text;

  if (event == "BeforeAgent") {
    start_prompt(line, record);
  } else if (event == "AfterAgent") {
    if (const std::string* prompt = line.prompt.text)
      record.you_say = first_line_truncated(*prompt, 200);
    const Json* answer = line.last_assistant_message.present() ? line.last_assistant_message.json
                                                               : line.prompt_response.json;
    if (answer && answer->is_string()) {
      record.reply = first_line_truncated(answer->get_ref<const std::string&>(), 200);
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
    if (trim_ws(record.title).empty()) record.title = "Gemini";
    record.reply = "Preparing context";
  } else {
    return;
  }
  record.status = "active";
}

}  // namespace mewlark
