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
  // Only an absent text takes the fallback: the file "a.cpp" with the prefix "Edit: " gives "Edit:
  // a.cpp", no file gives "File edited".
  if (!text) return std::string(fallback);
  return std::string(prefix) + first_line_truncated(*text, 160);
}

// A new prompt: the prompt line replaces `youSay` and clears the agent's line; the lists start over.
void start_prompt(const agents::HookEvent& event, Session& record) {
  // Without a prompt text both card lines stay as they were, yet the lists below are still
  // emptied.
  if (const std::string* prompt = event.prompt.text()) {
    record.you_say = first_line_truncated(*prompt, 200);
    record.agent_says.reset();
  }
  record.tasks.clear();
  record.subagents.clear();
}

}  // namespace

// Branches that fall out of the chain end with the status Active; those that settle the status
// themselves, or do not know the event, return early. The caller holds the session store's lock,
// so nothing slow belongs here.
void apply_cursor_event_line(const agents::HookEvent& line, Session& record) {
  const std::string* name = line.hook_event_name.text();
  if (!name) return;
  const std::string_view event = *name;
  const agents::CursorFields& fields = line.cursor;

  if (event == "beforeSubmitPrompt") {
    start_prompt(line, record);
  } else if (event == "stop" || event == "AfterAgentRun" || event == "afterAgentResponse") {
    // A closing message means the agent has answered and waits for the user; without one the
    // session is merely idle.
    if (const std::string* last = line.last_assistant_message.text()) {
      record.agent_says = first_line_truncated(*last, 200);
      record.status = SessionStatus::Awaiting;
    } else {
      // An afterAgentResponse without text keeps the line already shown, while the two events that
      // end a run clear it.
      if (event != "afterAgentResponse") record.agent_says.reset();
      record.status = SessionStatus::Idle;
    }
    return;
  } else if (event == "postToolUse" || event == "OnAgentTool") {
    record.agent_says = fields.tool.value_or("Tool") + kCheck;
  } else if (event == "afterFileEdit") {
    record.agent_says = labelled("Edit: ", fields.file, "File edited");
  } else if (event == "beforeReadFile") {
    record.agent_says = labelled("Read: ", fields.file, "Read file");
  } else if (event == "beforeShellExecution") {
    record.agent_says = labelled("Shell: ", fields.command, "Shell command");
  } else if (event == "afterShellExecution") {
    record.agent_says = "Shell" + kCheck;
  } else if (event == "beforeMCPExecution") {
    const auto& server = fields.mcp_server;
    const auto& tool = fields.mcp_tool;
    // Server "files" and tool "read" give "MCP: files/read"; one of them alone stands by itself.
    // With neither, the label stays empty and the card says "MCP tool".
    std::optional<std::string> label;
    if (server && tool) label = *server + "/" + *tool;
    else if (server) label = server;
    else label = tool;
    record.agent_says = labelled("MCP: ", label, "MCP tool");
  } else if (event == "afterMCPExecution") {
    record.agent_says = "MCP" + kCheck;
  } else if (event == "afterAgentThought") {
    record.agent_says = "Thinking";
  } else if (event == "OnAgentPermission") {
    record.agent_says = permission_prompt_text(fields.permission_subject);
  } else if (event != "BeforeAgentRun") {
    return;  // no Cursor event line, or the start of a session that has no prompt yet
  }
  // BeforeAgentRun gets here with no text changed: all it does is make the session active.
  record.status = SessionStatus::Active;
}

// Same shape as the Cursor function: tool and prompt events fall through to Active, while
// AfterAgent sets its own status and an unknown event changes nothing.
void apply_gemini_event_line(const agents::HookEvent& line, Session& record) {
  const std::string* name = line.hook_event_name.text();
  if (!name) return;
  const std::string_view event = *name;
  const std::string* tool_name = line.tool_name.text();

  if (event == "BeforeAgent") {
    start_prompt(line, record);
  } else if (event == "AfterAgent") {
    // The prompt line is refreshed here too, but unlike start_prompt this leaves the tasks and
    // subagents of the finished turn on the card.
    if (const std::string* prompt = line.prompt.text())
      record.you_say = first_line_truncated(*prompt, 200);
    // Presence decides, not content: a last_assistant_message that is present but holds no text
    // still keeps prompt_response from being used.
    const std::string* answer = line.last_assistant_message.present() ? line.last_assistant_message.text()
                                                                      : line.prompt_response.text();
    if (answer) {
      record.agent_says = first_line_truncated(*answer, 200);
      record.status = SessionStatus::Awaiting;
    } else {
      // The agent's line is left alone here, so the card keeps the last tool or prompt state it
      // showed.
      record.status = SessionStatus::Idle;
    }
    return;
  } else if (event == "BeforeTool") {
    // An event that names no tool keeps the old line but still counts as activity.
    if (tool_name) record.agent_says = "Tool: " + *tool_name;
  } else if (event == "AfterTool") {
    if (tool_name) record.agent_says = *tool_name + kCheck;
  } else if (event == "PreCompress") {
    // Only a blank title is filled, so one taken from a prompt survives the compression.
    if (trim_ws(record.title).empty()) record.title = agent_info(AgentKind::Gemini).display;
    record.agent_says = "Preparing context";
  } else {
    return;
  }
  record.status = SessionStatus::Active;
}

}  // namespace mewlark
