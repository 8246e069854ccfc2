#pragma once
// The agent-neutral records that an agent's hook payload is normalised into: a tool call
// waiting for allow/deny (`PermissionRequest`) and a question waiting for an answer
// (`QuestionRequest`). The supervisor keeps them pending and pushes their JSON form to the
// page unchanged; every key is written (null where the payload supplies nothing).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_event.h"
#include "mewlark/base/agent_kind.h"
#include "mewlark/base/json.h"

namespace mewlark::agents {

struct QuestionOption {
  std::string label;
  std::optional<std::string> description;

  bool operator==(const QuestionOption&) const = default;
};

struct QuestionItem {
  uint64_t index = 0;  // position in the agent's list, skipped entries counted
  std::optional<std::string> header;
  std::string question;  // never empty
  bool multi_select = false;
  bool allow_freeform = true;
  std::vector<QuestionOption> options;

  bool operator==(const QuestionItem&) const = default;
};

// What the awaiting mark of a request records on its session: the relay's context that the
// record carries (the pid chain, console title and windows, never its panes) and the permission
// mode, read where the line arrived.
struct RequestMarks {
  terminal::TerminalContext terminal;
  std::optional<std::string> permission_mode;  // trimmed; absent when not a text or blank

  bool operator==(const RequestMarks&) const = default;
};

struct PermissionRequest {
  std::string request_id;
  std::string session_id;
  std::string agent;  // the agent's display name ("Claude", "Codex" or "Cursor")
  std::string tool;
  std::string target;
  std::optional<std::string> diff;
  std::string risk;  // "low", "medium" or "high"
  Json tool_input;
  Json cwd;
  Json permission_mode;
  std::optional<std::string> cursor_event;  // Cursor only; the key is written only then
  RequestContext context;
  RequestMarks marks;

  bool operator==(const PermissionRequest&) const = default;
};

struct QuestionRequest {
  std::string request_id;
  std::string session_id;
  std::string agent;            // always Claude Code's display name ("Claude")
  std::string hook_event_name;  // "PreToolUse", "PermissionRequest" or "Elicitation"
  std::vector<QuestionItem> questions;  // at least one
  Json tool_input;
  std::optional<Json> requested_schema;  // elicitations only; the key is written only then
  Json cwd;
  Json permission_mode;
  RequestContext context;
  RequestMarks marks;

  // The first item, repeated at the top level of the JSON form.
  const QuestionItem& first() const { return questions.front(); }
  bool operator==(const QuestionRequest&) const = default;
};

inline constexpr std::string_view kPermissionRequestType = "tool.permission_request";
inline constexpr std::string_view kQuestionRequestType = "user.question";

Json to_json(const QuestionOption& option);
Json to_json(const QuestionItem& item);
Json to_json(const PermissionRequest& request);
Json to_json(const QuestionRequest& request);

// Helpers shared by the normalisers.
namespace detail {
// The line's `session_id` when it is a string (empty included), else `fallback`.
std::string session_id_or(const HookEvent& event, std::string_view fallback);
// A copy of the line's `tool_input` when present (any value), else an empty object.
Json tool_input_or_empty(const HookEvent& event);
// A copy of the member's value, null when absent.
Json copy_or_null(const HookMember& member);
// The marks of a request made from the line; `request_event` is the event the request stands for ("" for
// a permission request).
RequestMarks marks_of(const HookEvent& event, std::string_view request_event);
// What a permission request says of the call itself, as the agent's normaliser reads it.
struct PermissionCall {
  std::string tool;
  std::string target;
  std::optional<std::string> diff;
  std::string_view risk;
  Json tool_input;
  std::optional<std::string> cursor_event;
};
// The request of `agent` for the call: with the line's session (else the agent's anonymous one),
// the agent's display name, the line's working folder, permission mode, context and marks.
PermissionRequest permission_request(const HookEvent& payload, std::string_view request_id, AgentKind agent,
                                     PermissionCall call);
// The first of `members` present on the line decides: its text, else nullptr.
const std::string* first_present_text(std::initializer_list<const HookMember*> members);
// The first of `keys` that the object holds decides: its value when it is a string, else
// nullptr (later keys are not consulted). Nullptr also when no key is present or `object`
// is not an object.
const std::string* first_present_text(const Json& object, std::initializer_list<std::string_view> keys);
// The first of `keys` that the object holds, whatever its value; nullptr when none.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys);
}  // namespace detail

}  // namespace mewlark::agents
