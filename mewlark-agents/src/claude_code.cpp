/*
 * Turns a hook payload into one of the pending-request records: a tool call waiting for allow or
 * deny, a multiple-choice question, or an elicitation recast as a question. Each entry point first
 * tests the event name and, for tool calls, the tool name, and gives nullopt when the payload is
 * not its kind, so a caller can try them in turn. Question data passes from list to item to
 * option, and an entry without usable text is dropped at its own level instead of failing the
 * whole request. The functions keep no state between calls.
 */
#include "mewlark/agents/claude_code.h"

#include <fmt/format.h>

#include <algorithm>

#include "mewlark/agents/tool_summary.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

// The questions are Claude Code's alone.
constexpr const AgentKindInfo& kClaude = agent_info(AgentKind::Claude);

// The first present key decides; its boolean, else `fallback`.
bool first_present_bool(const Json& object, std::initializer_list<std::string_view> keys,
                        bool fallback) {
  // The search stops at the first key present, even when its value has the wrong type:
  // {"multiSelect": "yes", "multi_select": true} gives `fallback`, not true.
  const Json* value = detail::first_present(object, keys);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// Copies the text because the pointer leads into JSON the caller owns, while the record has to
// outlive it.
std::optional<std::string> optional_copy(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::optional<PermissionRequest> normalize_claude_permission(const HookEvent& payload,
                                                             std::string_view request_id) {
  if (!payload.hook_event_name.text_is("PreToolUse")) return std::nullopt;
  const std::string* tool_name = payload.tool_name.text();
  // An AskUserQuestion call is left to normalize_claude_question, which accepts the same event;
  // taking it here too would yield two requests for one call.
  if (tool_name && (*tool_name == "Task" || *tool_name == "Agent" || *tool_name == "AskUserQuestion")) {
    return std::nullopt;
  }
  // A call without a readable tool name still becomes a request, under "Unknown", so it is put to
  // the user and not dropped.
  std::string tool = tool_name ? *tool_name : "Unknown";
  Json tool_input = detail::tool_input_or_empty(payload);
  // Target, diff and risk are worked out before the return statement, which moves `tool` and
  // `tool_input` away.
  std::string target = tool_input_target(tool, tool_input);
  std::optional<std::string> diff = tool_input_diff(tool, tool_input);
  const std::string_view risk = tool_risk(tool);
  return detail::permission_request(payload, request_id, AgentKind::Claude,
                                    {std::move(tool), std::move(target), std::move(diff), risk, std::move(tool_input),
                                     std::nullopt});
}

// Accepts a bare string or an object. The label is trimmed and must not be blank, while the
// description is copied as sent.
std::optional<QuestionOption> normalize_question_option(const Json& value) {
  if (value.is_string()) {
    auto label = trimmed_non_empty(value.get_ptr<const std::string*>());
    if (!label) return std::nullopt;
    return QuestionOption{*label, std::nullopt};
  }
  if (!value.is_object()) return std::nullopt;
  // Only the first key present counts, so {"label": 5, "title": "A"} yields no option although
  // "title" holds a text.
  auto label = trimmed_non_empty(detail::first_present_text(value, {"label", "title", "value", "text"}));
  if (!label) return std::nullopt;
  return QuestionOption{*label,
                        optional_copy(detail::first_present_text(value, {"description", "detail", "hint"}))};
}

// Only the question text is required. Unusable options are left out one by one, and an item that
// ends up with none is still returned.
std::optional<QuestionItem> normalize_question_item(uint64_t index, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto question = trimmed_non_empty(detail::first_present_text(value, {"question", "prompt", "message"}));
  if (!question) return std::nullopt;
  QuestionItem item;
  item.index = index;
  item.header = optional_copy(detail::first_present_text(value, {"header", "title"}));
  item.question = std::move(*question);
  item.multi_select = first_present_bool(value, {"multiSelect", "multi_select"}, false);
  item.allow_freeform = first_present_bool(value, {"allow_freeform", "allowFreeform", "freeform"}, true);
  if (const Json* options = json_array_member(value, "options")) {
    for (const Json& option : *options) {
      if (auto normalised = normalize_question_option(option)) item.options.push_back(std::move(*normalised));
    }
  }
  return item;
}

std::vector<QuestionItem> normalize_question_items(const Json& questions) {
  std::vector<QuestionItem> items;
  if (!questions.is_array()) return items;
  uint64_t position = 0;
  for (const Json& value : questions) {
    if (auto item = normalize_question_item(position, value)) items.push_back(std::move(*item));
    // Counts skipped entries too: for [{"question": "A"}, 7, {"question": "B"}] the items get
    // index 0 and 2, matching their places in the agent's list.
    ++position;
  }
  return items;
}

// `event` is both the name the payload must carry and the name recorded in the result, so one
// function serves each event that can bring this tool's questions.
std::optional<QuestionRequest> normalize_claude_question(const HookEvent& payload,
                                                         std::string_view request_id,
                                                         std::string_view event) {
  if (!payload.hook_event_name.text_is(event)) return std::nullopt;
  const std::string* tool_name = payload.tool_name.text();
  if (!tool_name || *tool_name != "AskUserQuestion") return std::nullopt;
  Json tool_input = detail::tool_input_or_empty(payload);
  std::vector<QuestionItem> items;
  if (const Json* questions = json_array_member(tool_input, "questions")) {
    items = normalize_question_items(*questions);
  }
  // Reached when "questions" is missing, and also when every entry in it was dropped. Returning
  // nullopt if the fallback fails too keeps `questions` non-empty, which QuestionRequest::first()
  // relies on.
  if (items.empty()) {
    // The tool input itself may carry a single question.
    auto single = normalize_question_item(0, tool_input);
    if (!single) return std::nullopt;
    items.push_back(std::move(*single));
  }
  return QuestionRequest{
      .request_id = std::string(request_id),
      .session_id = detail::session_id_or(payload, kClaude.anon_session),
      .agent = std::string(kClaude.display),
      .hook_event_name = std::string(event),
      .questions = std::move(items),
      .tool_input = std::move(tool_input),
      .requested_schema = std::nullopt,
      .cwd = detail::copy_or_null(payload.cwd),
      .permission_mode = detail::copy_or_null(payload.permission_mode),
      .context = payload.context_as_sent,
      .marks = detail::marks_of(payload, event),
  };
}

// Reads one schema property. Without a title the property's name stands in, and enum values that
// are not strings are skipped, so "enum": [1, 2] leaves the field as if it had no choices.
std::optional<ElicitationField> elicitation_field_from_schema(std::string_view name,
                                                              const Json& property) {
  if (!property.is_object()) return std::nullopt;
  ElicitationField field;
  field.name = std::string(name);
  const std::string* title = json_text(property, "title");
  field.title = title ? *title : field.name;
  field.description = optional_copy(json_text(property, "description"));
  if (const Json* values = json_array_member(property, "enum")) {
    for (const Json& value : *values) {
      if (value.is_string()) field.enum_values.push_back(value.get<std::string>());
    }
  }
  return field;
}

// The schema describes the field, not its single values, so every option repeats the field's
// description.
std::vector<QuestionOption> field_enum_options(const ElicitationField& field) {
  std::vector<QuestionOption> options;
  for (const std::string& value : field.enum_values) options.push_back({value, field.description});
  return options;
}

std::vector<std::string> quoted_field_names(const std::vector<ElicitationField>& fields) {
  std::vector<std::string> names;
  for (const ElicitationField& field : fields) names.push_back("\"" + field.name + "\"");
  return names;
}

std::optional<QuestionRequest> normalize_claude_elicitation(const HookEvent& payload,
                                                            std::string_view request_id) {
  if (!payload.hook_event_name.text_is("Elicitation")) return std::nullopt;
  // The first member present decides here as well: a blank `message` gives "Question" even when
  // `question` holds a text.
  std::string message =
      trimmed_non_empty(detail::first_present_text({&payload.message, &payload.question, &payload.prompt})).value_or("Question");
  Json schema = payload.requested_schema.value().value_or(Json::object());

  std::vector<ElicitationField> fields;
  if (const Json* properties = json_object_member(schema, "properties")) {
    for (const auto& [name, property] : properties->items()) {
      if (auto field = elicitation_field_from_schema(name, property)) fields.push_back(std::move(*field));
    }
  }
  // Sorting by name makes the field list in the prompt below independent of the order in which the
  // properties are read.
  std::ranges::sort(fields, {}, &ElicitationField::name);

  QuestionItem item;
  item.index = 0;
  item.multi_select = false;
  item.allow_freeform = true;
  // No fields leaves a plain free-text question. One field becomes the item itself: an enum of
  // "yes" and "no" gives two options and turns free text off, while a field without string choices
  // keeps it on, since there would otherwise be no way to answer. Several fields cannot fit one
  // set of options, so the reply is asked for as JSON: "Log in" with user and host ends in
  // `fields: "host", "user"`.
  if (fields.empty()) {
    item.question = message;
  } else if (fields.size() == 1) {
    item.header = fields.front().title;
    item.question = message;
    item.options = field_enum_options(fields.front());
    item.allow_freeform = fields.front().enum_values.empty();
  } else {
    item.question = message + "\nReply with JSON containing fields: " +
                    fmt::format("{}", fmt::join(quoted_field_names(fields), ", "));
  }

  // `schema` is copied here, not moved, because it is moved into `requested_schema` of the result
  // further down.
  Json tool_input = {{"message", message}, {"requested_schema", schema}};
  for (const auto& [key, member] : {std::pair{"mcp_server_name", payload.mcp_server_name},
                                     std::pair{"mode", payload.mode}, std::pair{"url", payload.url}}) {
    // A member the payload lacks adds no key, unlike `cwd` and `permission_mode` below, which
    // become null.
    if (auto sent = member.value()) tool_input[key] = std::move(*sent);
  }
  return QuestionRequest{
      .request_id = std::string(request_id),
      .session_id = detail::session_id_or(payload, kClaude.anon_session),
      .agent = std::string(kClaude.display),
      .hook_event_name = "Elicitation",
      .questions = {std::move(item)},
      .tool_input = std::move(tool_input),
      .requested_schema = std::move(schema),
      .cwd = detail::copy_or_null(payload.cwd),
      .permission_mode = detail::copy_or_null(payload.permission_mode),
      .context = payload.context_as_sent,
      .marks = detail::marks_of(payload, "Elicitation"),
  };
}

}  // namespace mewlark::agents
