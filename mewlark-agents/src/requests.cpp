/*
 * Builds permission requests out of hook events and turns permission and question requests into
 * JSON records. A permission request joins the event's fields, the agent's fixed names and the
 * details of the call, and takes its marks from the same event. Writing a record goes from the
 * outside in: a question request writes its items, and each item its options. Both kinds of record
 * share one routine for the process context, given a different key set. The lookups at the end
 * take the first of several alternative members that is present.
 */
#include "mewlark/agents/requests.h"

#include "mewlark/base/text.h"
#include "mewlark/base/record_keys.h"

namespace mewlark::agents {

namespace {

// Keeps the key in the record with a null value, so a missing description reads as "description":
// null. The members left out altogether are handled by an if in the callers.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The element type picks the to_json overload. Starting from Json::array() makes an empty vector
// come out as [] and not as null.
template <class T>
Json json_array_of(const std::vector<T>& values) {
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_json(value));
  return array;
}

namespace permission_key = record_keys::permission_request;
namespace question_key = record_keys::question_request;
namespace option_key = record_keys::question_option;
namespace item_key = record_keys::question_item;

// The keys of the relay's process context in one record.
struct ContextKeys {
  std::string_view pid_chain, console_title, wt_pid, wt_hwnd, console_hwnd;
};
// The initializers are matched by position, so they must follow the member order of ContextKeys.
// All are string views, so swapping two would still compile and put values under the wrong keys.
constexpr ContextKeys kPermissionContext{permission_key::mewlark_pid_chain, permission_key::mewlark_console_title,
                                         permission_key::mewlark_wt_pid, permission_key::mewlark_wt_hwnd,
                                         permission_key::mewlark_console_hwnd};
constexpr ContextKeys kQuestionContext{question_key::mewlark_pid_chain, question_key::mewlark_console_title,
                                       question_key::mewlark_wt_pid, question_key::mewlark_wt_hwnd,
                                       question_key::mewlark_console_hwnd};

void put_context(Json& record, const RequestContext& context, const ContextKeys& key) {
  record[key.pid_chain] = context.pid_chain;
  record[key.console_title] = context.console_title;
  record[key.wt_pid] = context.wt_pid;
  record[key.wt_hwnd] = context.wt_hwnd;
  record[key.console_hwnd] = context.console_hwnd;
}

}  // namespace

Json to_json(const QuestionOption& option) {
  return Json{{option_key::label, option.label}, {option_key::description, optional_text(option.description)}};
}

Json to_json(const QuestionItem& item) {
  return Json{{item_key::index, item.index},
              {item_key::header, optional_text(item.header)},
              {item_key::question, item.question},
              {item_key::multi_select, item.multi_select},
              {item_key::allow_freeform, item.allow_freeform},
              {item_key::options, json_array_of(item.options)}};
}

Json to_json(const PermissionRequest& request) {
  Json record = Json::object();
  record[permission_key::type] = kPermissionRequestType;
  record[permission_key::request_id] = request.request_id;
  record[permission_key::session_id] = request.session_id;
  record[permission_key::agent] = request.agent;
  record[permission_key::tool] = request.tool;
  record[permission_key::target] = request.target;
  record[permission_key::diff] = optional_text(request.diff);
  record[permission_key::risk] = request.risk;
  record[permission_key::tool_input] = request.tool_input;
  record[permission_key::cwd] = request.cwd;
  record[permission_key::permission_mode] = request.permission_mode;
  // Left out when there is none, unlike diff, which is written as null.
  if (request.cursor_event) record[permission_key::cursor_event] = *request.cursor_event;
  put_context(record, request.context, kPermissionContext);
  return record;
}

Json to_json(const QuestionRequest& request) {
  Json record = Json::object();
  record[question_key::type] = kQuestionRequestType;
  record[question_key::request_id] = request.request_id;
  record[question_key::session_id] = request.session_id;
  record[question_key::agent] = request.agent;
  record[question_key::hook_event_name] = request.hook_event_name;
  // The first question is also written at the top level. With two questions the top level holds
  // the first and the list below holds both; with none these keys are missing and the list is [].
  if (!request.questions.empty()) {
    const QuestionItem& first = request.first();
    record[question_key::question] = first.question;
    record[question_key::options] = json_array_of(first.options);
    record[question_key::allow_freeform] = first.allow_freeform;
  }
  record[question_key::questions] = json_array_of(request.questions);
  record[question_key::tool_input] = request.tool_input;
  if (request.requested_schema) record[question_key::requested_schema] = *request.requested_schema;
  record[question_key::cwd] = request.cwd;
  record[question_key::permission_mode] = request.permission_mode;
  put_context(record, request.context, kQuestionContext);
  return record;
}

namespace detail {

// The fallback is used when the event's session id gives no text; permission_request passes the
// agent's anon_session.
std::string session_id_or(const HookEvent& event, std::string_view fallback) {
  if (const std::string* id = event.session_id.text()) return *id;
  return std::string(fallback);
}

// A missing tool input becomes {}, so it still reads as an object, whereas copy_or_null gives
// null.
Json tool_input_or_empty(const HookEvent& event) { return event.tool_input.value().value_or(Json::object()); }

Json copy_or_null(const HookMember& member) { return member.value().value_or(Json(nullptr)); }

// Takes the call by value so that its strings and JSON can be moved out, each into one field. The
// request's context is the one kept as sent, while marks_of reads the event's separate context
// member.
PermissionRequest permission_request(const HookEvent& payload, std::string_view request_id, AgentKind agent,
                                     PermissionCall call) {
  return PermissionRequest{
      .request_id = std::string(request_id),
      .session_id = session_id_or(payload, agent_info(agent).anon_session),
      .agent = std::string(agent_info(agent).display),
      .tool = std::move(call.tool),
      .target = std::move(call.target),
      .diff = std::move(call.diff),
      .risk = std::string(call.risk),
      .tool_input = std::move(call.tool_input),
      .cwd = copy_or_null(payload.cwd),
      .permission_mode = copy_or_null(payload.permission_mode),
      .cursor_event = std::move(call.cursor_event),
      .context = payload.context_as_sent,
      .marks = marks_of(payload, ""),
  };
}

// Collects what the event tells about its terminal. An empty request_event, as permission_request
// passes, leaves the event mark empty.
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
  // The chain's agent and its proof go with it.
  marks.terminal.agent = sent.agent;
  marks.terminal.unproven = sent.unproven;
  // The mark holds the mode as trimmed text; the request's own permission_mode keeps the JSON
  // value as it came.
  marks.permission_mode = trimmed_non_empty(event.permission_mode.text());
  return marks;
}

// The first member present decides, even when it is not text: the result is then null and later
// members are not tried.
const std::string* first_present_text(std::initializer_list<const HookMember*> members) {
  for (const HookMember* member : members)
    if (member->present()) return member->text();
  return nullptr;
}

// Anything but an object gives null. The result is a pointer, not a copy, so the object must stay
// alive and unchanged while it is used.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (const Json* value = json_member(object, key)) return value;
  }
  return nullptr;
}

// Presence is settled before type: for {"a": 5, "b": "x"} and the keys a, b the result is null,
// not "x".
const std::string* first_present_text(const Json& object,
                                      std::initializer_list<std::string_view> keys) {
  const Json* value = first_present(object, keys);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace detail

}  // namespace mewlark::agents
