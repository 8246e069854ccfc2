#pragma once
// Claude Code hook payloads that wait for the user: tool calls before they run
// ("PreToolUse"), AskUserQuestion calls and tool-server elicitations.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/requests.h"

namespace mewlark::agents {

// A "PreToolUse" tool call; none for other events and for Task, Agent and AskUserQuestion.
std::optional<PermissionRequest> normalize_claude_permission(const HookEvent& payload,
                                                             std::string_view request_id);

// An AskUserQuestion call relayed as `event` ("PreToolUse" or "PermissionRequest").
std::optional<QuestionRequest> normalize_claude_question(const HookEvent& payload,
                                                         std::string_view request_id,
                                                         std::string_view event);
std::vector<QuestionItem> normalize_question_items(const Json& questions);
std::optional<QuestionItem> normalize_question_item(uint64_t index, const Json& value);
std::optional<QuestionOption> normalize_question_option(const Json& value);

// One field of an elicitation's requested schema.
struct ElicitationField {
  std::string name;
  std::string title;
  std::vector<std::string> enum_values;
  std::optional<std::string> description;
};

// An "Elicitation" event as a single question.
std::optional<QuestionRequest> normalize_claude_elicitation(const HookEvent& payload,
                                                            std::string_view request_id);
std::optional<ElicitationField> elicitation_field_from_schema(std::string_view name,
                                                              const Json& property);
std::vector<QuestionOption> field_enum_options(const ElicitationField& field);
std::vector<std::string> quoted_field_names(const std::vector<ElicitationField>& fields);

}  // namespace mewlark::agents
