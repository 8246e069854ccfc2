/*
 * Brings the hook payloads of several agents to one set of field names, in place, so that later
 * code can read them alike. normalize_hook_payload first fills in who sent the payload and where
 * it ran. Then, by agent, it maps the event name to a canonical spelling through a table, prefixes
 * the session id, and takes the prompt and last reply from the first alternative key that holds
 * text. Fields already present are kept, except the session id and, for Cursor and Gemini, the
 * event name. Cursor's tool name comes last because it is derived from the canonical event.
 */
#include "mewlark/hooks/normalize.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <system_error>

#include "mewlark/base/env.h"
#include "mewlark/base/text.h"

namespace mewlark::hooks {
namespace {

using Json = nlohmann::json;
using Table = std::map<std::string, std::string, std::less<>>;

// Each row: canonical name, then every accepted form (the canonical one included).
Table make_table(std::initializer_list<std::initializer_list<const char*>> rows) {
  Table table;
  for (auto row : rows) {
    // A row must not be empty, since its first entry is read without a check. emplace keeps the
    // existing entry when a form comes up twice, so the earlier row wins.
    const char* canonical = *row.begin();
    for (const char* form : row) table.emplace(form, canonical);
  }
  return table;
}

const Table& codex_events() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this first initialisation thread-safe. The two tables below work the
  // same way.
  static const Table t = make_table({
      {"Stop", "stop"},
      {"PreToolUse", "pre_tool_use", "pre-tool-use"},
      {"PostToolUse", "post_tool_use", "post-tool-use"},
      {"SessionStart", "session_start", "session-start"},
      {"Notification", "notification"},
      {"UserPromptSubmit", "user_prompt_submit", "user-prompt-submit"},
      {"PermissionRequest", "permission_request", "permission-request"},
  });
  return t;
}

const Table& cursor_events() {
  // cursor_tool_for compares against the first name of these rows exactly, so a changed canonical
  // spelling here has to be changed there too, or the tool name is no longer derived.
  static const Table t = make_table({
      {"stop", "Stop"},
      {"sessionStart", "SessionStart", "session_start", "session-start"},
      {"sessionEnd", "SessionEnd", "session_end", "session-end"},
      {"postToolUse", "PostToolUse", "post_tool_use", "post-tool-use"},
      {"afterFileEdit", "AfterFileEdit", "after_file_edit", "after-file-edit"},
      {"beforeReadFile", "BeforeReadFile", "before_read_file", "before-read-file"},
      {"beforeSubmitPrompt", "BeforeSubmitPrompt", "before_submit_prompt", "before-submit-prompt"},
      {"beforeShellExecution", "BeforeShellExecution", "before_shell_execution",
       "before-shell-execution"},
      {"afterShellExecution", "AfterShellExecution", "after_shell_execution",
       "after-shell-execution"},
      {"beforeMCPExecution", "BeforeMCPExecution", "before_mcp_execution", "before-mcp-execution"},
      {"afterMCPExecution", "AfterMCPExecution", "after_mcp_execution", "after-mcp-execution"},
      {"afterAgentResponse", "AfterAgentResponse", "after_agent_response", "after-agent-response"},
      {"afterAgentThought", "AfterAgentThought", "after_agent_thought", "after-agent-thought"},
      {"BeforeAgentRun", "beforeAgentRun", "before_agent_run"},
      {"AfterAgentRun", "afterAgentRun", "after_agent_run"},
      {"OnAgentPermission", "onAgentPermission", "on_agent_permission"},
      {"OnAgentTool", "onAgentTool", "on_agent_tool"},
  });
  return t;
}

const Table& gemini_events() {
  // These events keep names of their own: BeforeTool is not turned into PreToolUse, so code that
  // reads the result has to know both.
  static const Table t = make_table({
      {"BeforeTool", "before_tool", "before-tool"},
      {"AfterTool", "after_tool", "after-tool"},
      {"BeforeAgent", "before_agent", "before-agent"},
      {"AfterAgent", "after_agent", "after-agent"},
      {"BeforeModel", "before_model", "before-model"},
      {"AfterModel", "after_model", "after-model"},
      {"BeforeToolSelection", "before_tool_selection", "before-tool-selection"},
      {"SessionStart", "session_start", "session-start"},
      {"SessionEnd", "session_end", "session-end"},
      {"Notification", "notification"},
      {"PreCompress", "pre_compress", "pre-compress"},
  });
  return t;
}

// A key written as "outer.inner" reads a nested member.
std::optional<std::string> field(const Json& object, std::string_view key) {
  // The split is at the first dot only, and the rest is looked up as a plain key: "a.b.c" reads
  // the member "b.c" of "a".
  if (auto dot = key.find('.'); dot != std::string_view::npos)
    return json_nested_str_field(object, key.substr(0, dot), key.substr(dot + 1));
  return json_str_field(object, key);
}

std::optional<std::string> first_text(const Json& object, std::initializer_list<std::string_view> keys) {
  // A key that is missing or holds something other than a string does not end the search, so the
  // order of the list is the order of preference.
  for (auto key : keys)
    if (auto text = field(object, key)) return text;
  return std::nullopt;
}

void fill_if_absent(Json& object, const char* key, const std::optional<std::string>& value) {
  // Presence is what counts, not content: a key that holds null or an empty string is left as it
  // is.
  if (value && !object.contains(key)) object[key] = *value;
}

void set_canonical_event(Json& object, const std::optional<std::string>& name, const Table& table) {
  if (!name) return;
  // A name the table does not know leaves the object untouched, with whatever hook_event_name it
  // had, or none.
  if (auto it = table.find(*name); it != table.end()) object["hook_event_name"] = it->second;
}

void set_prefixed_session(Json& object, const std::optional<std::string>& id, std::string_view prefix) {
  if (!id) return;
  // The check keeps the prefix from being added twice: with a prefix "p-", the id "42" becomes
  // "p-42" and "p-42" stays. An existing session_id is overwritten with the result.
  object["session_id"] = id->starts_with(prefix) ? *id : std::string(prefix) + *id;
}

std::optional<std::string> cursor_tool_for(const Json& object, std::string_view event) {
  // This event reads its tool from the payload, under "tool" or else "name", while the ones below
  // imply a fixed one. An event such as "stop" gives nothing, and tool_name is then not added.
  if (event == "postToolUse") return str_field_or_name(json_str_field(object, "tool"), object);
  if (event == "afterFileEdit") return "Edit";
  if (event == "beforeReadFile") return "Read";
  if (event == "beforeMCPExecution" || event == "afterMCPExecution") return "MCP";
  if (event == "beforeShellExecution" || event == "afterShellExecution") return "Shell";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> json_str_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return trimmed_non_empty(it->get_ref<const std::string&>());
}

std::optional<std::string> json_nested_str_field(const Json& object, std::string_view outer,
                                                 std::string_view inner) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(outer);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  return json_str_field(*it, inner);
}

std::optional<std::string> str_field_or_name(std::optional<std::string> given, const Json& object) {
  if (given) return given;
  return json_str_field(object, "name");
}

void normalize_hook_payload(Json& object, AgentKind source) {
  if (!object.is_object()) return;
  fill_if_absent(object, "source", std::string(agent_info(source).key));
  fill_if_absent(object, "agent", std::string(agent_info(source).display));
  fill_if_absent(object, "terminal", std::string(agent_info(source).relay_terminal));
  if (!object.contains("cwd")) {
    std::error_code ec;
    // The error_code form does not throw, so a working folder that cannot be determined just
    // leaves cwd out. The path is made valid UTF-8 because the JSON library by default throws on
    // other bytes when the object is written out.
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) object["cwd"] = to_valid_utf8(cwd.string());
  }

  switch (source) {
    // Claude Code's payloads are the form the others are brought to; an agent that runs no relay
    // sends none.
    case AgentKind::Claude:
    case AgentKind::Aider:
      return;
    case AgentKind::Codex:
      // An event name that is already there stays as written, even in a variant spelling; the
      // Cursor and Gemini branches pass theirs through the table instead.
      if (!object.contains("hook_event_name"))
        set_canonical_event(object, first_text(object, {"codex_event_type", "event", "type"}),
                            codex_events());
      // session_id heads the list, so the other ids stand in only when it gives no text. With none
      // of them, no session id is made up.
      set_prefixed_session(
          object, first_text(object, {"session_id", "conversation_id", "codex_conversation_id"}),
          agent_info(source).id_prefix);
      fill_if_absent(object, "prompt",
                     first_text(object, {"user_prompt", "message", "tool_input.prompt",
                                         "tool_input.text", "tool_input.message"}));
      fill_if_absent(object, "last_assistant_message",
                     json_str_field(object, "codex_last_assistant_message"));
      fill_if_absent(object, "transcript_path", json_str_field(object, "codex_transcript_path"));
      return;
    case AgentKind::Cursor: {
      set_canonical_event(
          object,
          first_text(object, {"hook_event_name", "cursor_event_type", "event", "type", "hook"}),
          cursor_events());
      set_prefixed_session(
          object, first_text(object, {"session_id", "conversation_id", "thread_id", "chat_id"}),
          agent_info(source).id_prefix);
      fill_if_absent(object, "prompt",
                     first_text(object, {"user_prompt", "user_message", "message", "input.prompt",
                                         "input.user_message"}));
      fill_if_absent(object, "last_assistant_message",
                     first_text(object, {"assistant_message", "agent_message", "response",
                                         "output.message", "output.text"}));
      // This has to come after set_canonical_event: a payload that said "before-read-file" holds
      // "beforeReadFile" by now, and only that form is matched and gives "Read".
      auto event = object.find("hook_event_name");
      if (!object.contains("tool_name") && event != object.end() && event->is_string())
        fill_if_absent(object, "tool_name",
                       cursor_tool_for(object, event->get_ref<const std::string&>()));
      return;
    }
    case AgentKind::Gemini: {
      set_canonical_event(object, first_text(object, {"hook_event_name", "event", "type", "hook"}),
                          gemini_events());
      auto id = json_str_field(object, "session_id");
      if (!id) {
        auto env_id = env_var("GEMINI_SESSION_ID");
        // A variable that is not valid UTF-8 counts as unset; the id then stays empty and
        // set_prefixed_session leaves the object alone.
        if (env_id && is_valid_utf8(*env_id)) id = env_id;
      }
      set_prefixed_session(object, id, agent_info(source).id_prefix);
      fill_if_absent(object, "prompt",
                     first_text(object, {"user_prompt", "message", "input.prompt", "input.message"}));
      fill_if_absent(object, "last_assistant_message",
                     first_text(object, {"prompt_response", "assistant_message", "response",
                                         "output.text", "output.message"}));
      return;
    }
  }
}

}  // namespace mewlark::hooks
