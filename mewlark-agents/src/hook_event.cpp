/*
 * Turns one JSON line sent by an agent's hook into a HookEvent. The constructor makes a single
 * pass over the line's keys and stores those listed in a static key-to-member table, then derives
 * further fields from the same line: terminal context, to-do list, subagent call, failure flag and
 * Cursor fields. A line that is not an object stops right after is_object is set, so a reader
 * should check that flag first.
 */
#include "mewlark/agents/hook_event.h"

#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

using Slot = HookMember HookEvent::*;

const std::unordered_map<std::string_view, Slot>& slots() {
  // Built on the first call and shared from then on. The two spellings of the permission mode go
  // to separate members, so a reader can tell which one was sent and neither overwrites the other.
  static const std::unordered_map<std::string_view, Slot> map = {
      {"source", &HookEvent::source},
      {"agent", &HookEvent::agent},
      {"hook_event_name", &HookEvent::hook_event_name},
      {"tool_name", &HookEvent::tool_name},
      {"tool", &HookEvent::tool},
      {"session_id", &HookEvent::session_id},
      {"request_id", &HookEvent::request_id},
      {"prompt", &HookEvent::prompt},
      {"message", &HookEvent::message},
      {"question", &HookEvent::question},
      {"terminal", &HookEvent::terminal},
      {"transcript_path", &HookEvent::transcript_path},
      {"trigger", &HookEvent::trigger},
      {"notification_type", &HookEvent::notification_type},
      {"last_assistant_message", &HookEvent::last_assistant_message},
      {"prompt_response", &HookEvent::prompt_response},
      {"tool_use_id", &HookEvent::tool_use_id},
      {"tool_input", &HookEvent::tool_input},
      {"input", &HookEvent::input},
      {"cwd", &HookEvent::cwd},
      {"permission_mode", &HookEvent::permission_mode},
      {"permissionMode", &HookEvent::permission_mode_camel},
      {"requested_schema", &HookEvent::requested_schema},
      {"mcp_server_name", &HookEvent::mcp_server_name},
      {"mode", &HookEvent::mode},
      {"url", &HookEvent::url},
      {"command", &HookEvent::command},
      {"file_path", &HookEvent::file_path},
      {"path", &HookEvent::path},
      {"server_name", &HookEvent::server_name},
      {"server", &HookEvent::server},
      {"args", &HookEvent::args},
  };
  return map;
}

Json copy_or_null(const Json* value) { return value ? *value : Json(nullptr); }

// An element without text content is dropped as a whole, while a missing status or activeForm
// leaves that field of the TaskItem at its default.
std::optional<TaskItem> task_of(const Json& element) {
  const std::string* content = json_text(element, "content");
  if (!content) return std::nullopt;
  TaskItem item;
  item.content = *content;
  if (const std::string* status = json_text(element, "status")) item.status = *status;
  if (const std::string* active = json_text(element, "activeForm")) item.active_form = *active;
  return item;
}

std::optional<std::vector<TaskItem>> todos_of(const Json* tool_input) {
  const Json* todos = tool_input ? json_array_member(*tool_input, "todos") : nullptr;
  if (!todos) return std::nullopt;
  std::vector<TaskItem> out;
  for (const Json& element : *todos)
    if (auto item = task_of(element)) out.push_back(std::move(*item));
  return out;
}

// The first of `keys` present in `input`; counts only as non-blank text, then trimmed.
std::optional<std::string> first_present_trimmed(const Json& input, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* member = json_member(input, key);
    if (!member) continue;
    // The search ends at the first key that is present, usable or not: with description "" and
    // title "Fix", the result is nullopt rather than "Fix".
    return trimmed_non_empty(member->is_string() ? member->get_ptr<const std::string*>() : nullptr);
  }
  return std::nullopt;
}

// The title falls back from a given name to the kind and then to "Subagent": with just
// subagent_type " reviewer ", title and kind both become "reviewer". The prompt is copied
// untrimmed.
SubagentCall subagent_of(const Json& input) {
  SubagentCall call{"Subagent", std::nullopt, std::nullopt};
  if (!input.is_object()) return call;
  std::optional<std::string> named = first_present_trimmed(input, {"description", "title", "name"});
  call.kind = first_present_trimmed(input, {"subagent_type", "agent_type", "type"});
  if (named) call.title = *named;
  else if (call.kind) call.title = *call.kind;
  if (const std::string* prompt = json_text(input, "prompt")) call.prompt = *prompt;
  return call;
}

// A tool outcome that reports an error: `is_error` true, or an `error` / `errors` member.
bool reports_error(const Json& line) {
  for (std::string_view key : {"tool_response", "tool_output", "result"}) {
    const Json* outcome = json_object_member(line, key);
    if (!outcome) continue;
    // Comparing with true keeps a missing flag from counting as an error. An outcome without error
    // signs does not end the search, as a later holder may still have one.
    if (json_bool(*outcome, "is_error") == true || json_member(*outcome, "error") || json_member(*outcome, "errors"))
      return true;
  }
  return false;
}

CursorFields cursor_fields_of(const Json& line) {
  const Json* tool_input = json_object_member(line, "tool_input");
  const Json* input = json_object_member(line, "input");
  // Key order outranks holder order: with name "x" on the line and tool_name "Shell" in
  // tool_input, the tool is "Shell", because tool_name is tried in all three holders before name.
  // Unlike first_present_trimmed, a blank value here lets the search go on.
  auto find = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (std::string_view key : keys) {
      for (const Json* holder : {&line, tool_input, input}) {
        if (!holder) continue;
        if (auto text = trimmed_non_empty(json_text(*holder, key))) return text;
      }
    }
    return std::nullopt;
  };
  return CursorFields{
      .tool = find({"tool_name", "tool", "name"}),
      .file = find({"file_path", "path", "uri"}),
      .command = find({"command", "shell_command"}),
      .mcp_server = find({"server", "server_name", "mcp_server"}),
      .mcp_tool = find({"tool", "tool_name", "name"}),
      .permission_subject = find({"tool_name", "tool", "command"}),
  };
}

}  // namespace

// Strings go to text_ and other JSON values to other_, which is why value() looks at text_ first
// and wraps it as JSON again.
HookMember::HookMember(const Json& value) {
  if (value.is_string()) text_ = value.get<std::string>();
  else other_ = value;
}

std::optional<Json> HookMember::value() const {
  if (text_) return Json(*text_);
  return other_;
}

HookEvent::HookEvent(const Json& line) : is_object(line.is_object()) {
  if (!is_object) return;
  const auto& map = slots();
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (auto found = map.find(it.key()); found != map.end()) this->*found->second = HookMember(*it);
  }
  context = terminal::read_terminal_context(line);
  // Keeps the values as they were sent, beside the parsed context. A missing one becomes JSON
  // null, so here it looks the same as a null that was sent.
  context_as_sent = RequestContext{
      .pid_chain = copy_or_null(relay::context_member(line, relay::context_key::pid_chain)),
      .console_title = copy_or_null(relay::context_member(line, relay::context_key::console_title)),
      .wt_pid = copy_or_null(relay::context_member(line, relay::context_key::wt_pid)),
      .wt_hwnd = copy_or_null(relay::context_member(line, relay::context_key::wt_hwnd)),
      .console_hwnd = copy_or_null(relay::context_member(line, relay::context_key::console_hwnd)),
  };
  if (const Json* diag = relay::context_member(line, relay::context_key::stamp_diag)) stamp_diag = *diag;
  if (const Json* diag = relay::context_member(line, relay::context_key::console_mirror_diag)) console_mirror_diag = *diag;

  const Json* input = json_member(line, "tool_input");
  todos = todos_of(input);
  // The input need not be an object: a tool_input of "ls" still yields a subagent call, with the
  // title "Subagent" and no kind or prompt.
  if (input) subagent = subagent_of(*input);
  tool_failed = reports_error(line);
  cursor = cursor_fields_of(line);
}

}  // namespace mewlark::agents
