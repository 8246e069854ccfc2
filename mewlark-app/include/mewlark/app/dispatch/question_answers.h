#pragma once
// The hook output that carries the user's answers back to the agent: AskUserQuestion calls go
// on with their input rewritten to hold the answers, elicitations are accepted with a content
// object. Plus the short display texts of answers used in summaries and log records.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark {

// The document for the "question_response" reply. Never fails.
Json answers_to_hook_output(const Json& question, const Json& answer_value);
// The answers re-keyed by the trimmed question texts of the list.
Json answers_by_question(const Json& questions, const Json& answers);
// The option labels of one question item.
std::vector<std::string> question_options(const Json& item);
// "Mewlark answered AskUserQuestion: k -> v; ..." or "Answered via Mewlark.".
std::string answer_summary_text(const Json& answers);
// A string's text, else the compact JSON text.
std::string answer_value_text(const Json& value);
std::string json_value_display_text(const Json& value);
// Answer previews for log records: one entry per member ("key=value") or one for a non-object.
std::vector<std::string> answer_display_text(const Json& value);
// The first 80 characters, with "..." when cut.
std::string truncate_display_text(std::string_view text);

}  // namespace mewlark
