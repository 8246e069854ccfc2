#include "mewlark/agents/requests.h"

#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json json_array_of(const std::vector<T>& values) {
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_json(value));
  return array;
}

void put_context(Json& record, const RequestContext& context) {
  record["mewlark_pid_chain"] = context.pid_chain;
  record["mewlark_console_title"] = context.console_title;
  record["mewlark_wt_pid"] = context.wt_pid;
  record["mewlark_wt_hwnd"] = context.wt_hwnd;
  record["mewlark_console_hwnd"] = context.console_hwnd;
}

}  // namespace

Json to_json(const QuestionOption& option) {
  return Json{{"label", option.label}, {"description", optional_text(option.description)}};
}

Json to_json(const QuestionItem& item) {
  return Json{{"index", item.index},
              {"header", optional_text(item.header)},
              {"question", item.question},
              {"multi_select", item.multi_select},
              {"allow_freeform", item.allow_freeform},
              {"options", json_array_of(item.options)}};
}

Json to_json(const PermissionRequest& request) {
  Json record = Json::object();
  record["type"] = kPermissionRequestType;
  record["request_id"] = request.request_id;
  record["session_id"] = request.session_id;
  record["agent"] = request.agent;
  record["tool"] = request.tool;
  record["target"] = request.target;
  record["diff"] = optional_text(request.diff);
  record["risk"] = request.risk;
  record["tool_input"] = request.tool_input;
  record["cwd"] = request.cwd;
  record["permission_mode"] = request.permission_mode;
  if (request.cursor_event) record["cursor_event"] = *request.cursor_event;
  put_context(record, request.context);
  return record;
}

Json to_json(const QuestionRequest& request) {
  Json record = Json::object();
  record["type"] = kQuestionRequestType;
  record["request_id"] = request.request_id;
  record["session_id"] = request.session_id;
  record["agent"] = request.agent;
  record["hook_event_name"] = request.hook_event_name;
  if (!request.questions.empty()) {
    const QuestionItem& first = request.first();
    record["question"] = first.question;
    record["options"] = json_array_of(first.options);
    record["allow_freeform"] = first.allow_freeform;
  }
  record["questions"] = json_array_of(request.questions);
  record["tool_input"] = request.tool_input;
  if (request.requested_schema) record["requested_schema"] = *request.requested_schema;
  record["cwd"] = request.cwd;
  record["permission_mode"] = request.permission_mode;
  put_context(record, request.context);
  return record;
}

namespace detail {

std::string session_id_or(const HookEvent& event, std::string_view fallback) {
  if (const std::string* id = event.session_id.text()) return *id;
  return std::string(fallback);
}

Json tool_input_or_empty(const HookEvent& event) { return event.tool_input.value().value_or(Json::object()); }

Json copy_or_null(const HookMember& member) { return member.value().value_or(Json(nullptr)); }

RequestMarks marks_of(const HookEvent& event, std::string_view request_event) {
  const terminal::TerminalContext& sent = event.context;
  RequestMarks marks;
  marks.terminal.event = std::string(request_event);
  marks.terminal.pid_chain = sent.pid_chain;
  marks.terminal.console_title = sent.console_title;
  marks.terminal.wt_pid = sent.wt_pid;
  // The record always names a Windows Terminal pid, null when the line had none.
  marks.terminal.wt_pid_named = true;
  marks.terminal.wt_hwnd = sent.wt_hwnd;
  marks.terminal.console_hwnd = sent.console_hwnd;
  marks.permission_mode = trimmed_non_empty(event.permission_mode.text());
  return marks;
}

const std::string* first_present_text(std::initializer_list<const HookMember*> members) {
  for (const HookMember* member : members)
    if (member->present()) return member->text();
  return nullptr;
}

const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (const Json* value = json_member(object, key)) return value;
  }
  return nullptr;
}

const std::string* first_present_text(const Json& object,
                                      std::initializer_list<std::string_view> keys) {
  const Json* value = first_present(object, keys);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace detail

}  // namespace mewlark::agents
