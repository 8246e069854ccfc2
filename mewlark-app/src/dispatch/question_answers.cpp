/*
 * Turns the user's answers to a question into the JSON document a hook returns, and into short
 * text for messages and logs. answers_to_hook_output picks the shape from the event name: an
 * Elicitation gets a content object fitted to its schema, anything else gets the tool input back
 * with questions and answers filled in. For the latter, answers keyed by index or position are
 * first rekeyed by question text, and their sources are rekeyed the same way or worked out from
 * the option labels. The functions hold no shared state.
 */
#include "mewlark/app/dispatch/question_answers.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "mewlark/base/text.h"

namespace mewlark {

namespace {

// The trimmed `question` text of an item, or nullopt when absent, not text or empty.
std::optional<std::string> trimmed_question(const Json& item) { return trimmed_non_empty(json_text(item, "question")); }

// An optional "+" followed only by digits, with a value that fits an unsigned 64-bit number.
bool is_decimal_key(std::string_view key) {
  // from_chars takes no leading plus, so it is removed first. "+7" and "007" count as decimal
  // keys; "", "-1" and 18446744073709551616 (one past the range) don't.
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  return ec == std::errc() && end == key.data() + key.size();
}

// The key a page may have used for this question: its integer `index`, else its place in the list.
// Index 3 at position 0 gives "3"; an index that is text, or above the signed 64-bit maximum,
// gives "0".
std::string lookup_key(const Json& item, size_t position) {
  if (const Json* index = json_member(item, "index")) {
    if (index->is_number_integer()) {
      if (index->is_number_unsigned()) {
        const auto value = index->get<uint64_t>();
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return std::to_string(value);
      } else {
        return std::to_string(index->get<int64_t>());
      }
    }
  }
  return std::to_string(position);
}

// Labels are compared exactly, without trimming. Arrays keep their shape: with labels A and B,
// ["A", "x"] gives ["option", "freeform"].
Json answer_source(const Json& answer, const std::vector<std::string>& labels) {
  if (answer.is_string()) {
    const auto& text = answer.get_ref<const std::string&>();
    return std::find(labels.begin(), labels.end(), text) != labels.end() ? "option" : "freeform";
  }
  if (answer.is_array()) {
    Json sources = Json::array();
    for (const Json& element : answer) sources.push_back(answer_source(element, labels));
    return sources;
  }
  return "freeform";
}

// The answers object inside an answer value: its `answers` member when it has one.
const Json& answers_object_of(const Json& answer_value) {
  // The result refers into the argument, or is the argument itself, so it must not outlive it.
  if (answer_value.is_object()) {
    if (auto it = answer_value.find("answers"); it != answer_value.end()) return *it;
  }
  return answer_value;
}

Json made_up_question_list(const Json& question) {
  Json item = Json::object();
  item["index"] = 0;
  item["header"] = nullptr;
  std::string text = "Question";
  bool allow_freeform = true;
  Json options = Json::array();
  if (question.is_object()) {
    if (const std::string* q = json_text(question, "question")) text = std::string(trim_ws(*q));
    if (auto freeform = json_bool(question, "allow_freeform")) allow_freeform = *freeform;
    if (auto it = question.find("options"); it != question.end()) options = *it;
  }
  item["question"] = text;
  item["multi_select"] = false;
  item["allow_freeform"] = allow_freeform;
  item["options"] = std::move(options);
  return Json::array({std::move(item)});
}

// Looks in the tool input first, then on the question itself. An empty list counts as missing, so
// the result always has at least one item.
Json question_list(const Json& question) {
  if (question.is_object()) {
    if (const Json* input = json_object_member(question, "tool_input")) {
      const Json* list = json_array_member(*input, "questions");
      if (list && !list->empty()) return *list;
    }
    const Json* list = json_array_member(question, "questions");
    if (list && !list->empty()) return *list;
  }
  return made_up_question_list(question);
}

const Json* elicitation_schema(const Json& question) {
  // A null schema falls through to the tool input, but one of another wrong type ends the search
  // with no schema.
  if (const Json* schema = json_member(question, "requested_schema"); schema && !schema->is_null())
    return schema->is_object() ? schema : nullptr;
  if (const Json* input = json_object_member(question, "tool_input"))
    return json_object_member(*input, "requested_schema");
  return nullptr;
}

Json elicitation_document(const Json& question, const Json& answers) {
  std::vector<std::string> fields;
  if (const Json* schema = elicitation_schema(question)) {
    if (const Json* properties = json_object_member(*schema, "properties")) {
      for (const auto& [name, value] : properties->items()) fields.push_back(name);
      std::sort(fields.begin(), fields.end());
    }
  }

  // Only fields the schema names are copied. If none match, the answer is treated as one piece of
  // text below.
  Json content = Json::object();
  if (answers.is_object()) {
    for (const auto& field : fields) {
      if (auto it = answers.find(field); it != answers.end()) content[field] = *it;
    }
  }
  if (content.empty()) {
    std::string answer_text;
    if (answers.is_object()) {
      const Json* found = nullptr;
      // The first of these keys present wins, then the question's own text, then whichever member
      // comes first.
      for (const char* key : {"0", "answer", "value"}) {
        if (auto it = answers.find(key); it != answers.end()) {
          found = &*it;
          break;
        }
      }
      if (!found) {
        if (auto text = trimmed_question(question)) {
          if (auto it = answers.find(*text); it != answers.end()) found = &*it;
        }
      }
      if (!found && !answers.empty()) found = &answers.begin().value();
      if (found) answer_text = answer_value_text(*found);
    } else if (answers.is_string()) {
      answer_text = answers.get<std::string>();
    }
    // Text that is itself a JSON object becomes the whole content. Otherwise {"0": "Ann"} becomes
    // {"name": "Ann"} when `name` is the schema's only field, and {"value": "Ann"} with no field
    // or several.
    if (auto parsed = parse_json(answer_text); parsed && parsed->is_object()) {
      content = std::move(*parsed);
    } else if (fields.size() == 1) {
      content[fields.front()] = answer_text;
    } else {
      content["value"] = answer_text;
    }
  }

  Json specific = {{"hookEventName", "Elicitation"}, {"action", "accept"}, {"content", std::move(content)}};
  return Json{{"hookSpecificOutput", std::move(specific)}, {"systemMessage", answer_summary_text(answers)}};
}

}  // namespace

// Options may be plain strings or objects with a `label`; others are skipped, so positions here
// can differ from those in `options`.
std::vector<std::string> question_options(const Json& item) {
  std::vector<std::string> labels;
  const Json* options = json_array_member(item, "options");
  if (!options) return labels;
  for (const Json& option : *options) {
    if (option.is_string()) {
      labels.push_back(option.get<std::string>());
    } else if (const std::string* label = json_text(option, "label")) {
      labels.push_back(*label);
    }
  }
  return labels;
}

// Rekeys answers by trimmed question text in two passes: matched questions first, then leftover
// keys unchanged. With "Color?" at position 0, {"0": "Red", "note": "x", "7": "y"} becomes
// {"Color?": "Red", "note": "x"}.
Json answers_by_question(const Json& questions, const Json& answers) {
  Json result = Json::object();
  if (!answers.is_object()) return result;
  std::set<std::string> used;
  if (questions.is_array()) {
    for (size_t position = 0; position < questions.size(); ++position) {
      const Json& item = questions[position];
      if (!item.is_object()) continue;
      auto text = trimmed_question(item);
      if (!text) continue;
      const std::string key = lookup_key(item, position);
      auto it = answers.find(key);
      // The index or position key takes precedence over the question text when both are present.
      if (it == answers.end()) it = answers.find(*text);
      if (it == answers.end()) continue;
      result[*text] = *it;
      // Both keys are marked, whichever matched, so the second pass can't overwrite the chosen
      // answer with the other one.
      used.insert(key);
      used.insert(*text);
    }
  }
  for (const auto& [key, value] : answers.items()) {
    // A number that matched no question means nothing to the reader of the result, so it is
    // dropped.
    if (used.contains(key) || is_decimal_key(key)) continue;
    result[key] = value;
  }
  return result;
}

Json answers_to_hook_output(const Json& question, const Json& answer_value) {
  const std::string* event = json_text(question, "hook_event_name");
  const Json& answers = answers_object_of(answer_value);
  if (event && *event == "Elicitation") return elicitation_document(question, answers);

  const Json list = question_list(question);
  // A value that isn't an object can't be matched to questions and leaves the answers empty.
  Json by_question = answer_value.is_object() ? answers_by_question(list, answers) : Json::object();

  Json sources = Json::object();
  if (answer_value.is_object()) {
    // Sources are read beside `answers`, not inside it, and go through the same rekeying so that
    // their keys line up with the answers.
    if (auto it = answer_value.find("answer_sources"); it != answer_value.end())
      sources = answers_by_question(list, *it);
  }
  // Without supplied sources, each answered question gets one by comparing its answer with its own
  // options. Leftover keys get none.
  if (sources.empty()) {
    for (const Json& item : list) {
      if (!item.is_object()) continue;
      auto text = trimmed_question(item);
      if (!text) continue;
      auto it = by_question.find(*text);
      if (it == by_question.end()) continue;
      sources[*text] = answer_source(*it, question_options(item));
    }
  }

  Json updated = Json::object();
  // Starting from a copy of the tool input keeps its other members in the updated input.
  if (const Json* input = json_object_member(question, "tool_input")) updated = *input;
  updated["questions"] = list;
  // Copied rather than moved, because the summary at the end still reads it.
  updated["answers"] = by_question;
  if (!sources.empty()) updated["answer_sources"] = std::move(sources);

  Json specific;
  // The two events carry the same updated input in different envelopes; a missing or unknown event
  // name gets the PreToolUse one.
  if (event && *event == "PermissionRequest") {
    specific = {{"hookEventName", "PermissionRequest"},
                {"decision", {{"behavior", "allow"}, {"updatedInput", std::move(updated)}}}};
  } else {
    specific = {{"hookEventName", "PreToolUse"},
                {"permissionDecision", "allow"},
                {"updatedInput", std::move(updated)}};
  }
  return Json{{"hookSpecificOutput", std::move(specific)}, {"systemMessage", answer_summary_text(by_question)}};
}

// Gives, for instance, "Mewlark answered AskUserQuestion: Color? -> Red; Size? -> L". Values
// aren't shortened here.
std::string answer_summary_text(const Json& answers) {
  if (!answers.is_object() || answers.empty()) return "Answered via Mewlark.";
  std::string out = "Mewlark answered AskUserQuestion: ";
  bool first = true;
  for (const auto& [key, value] : answers.items()) {
    if (!first) out += "; ";
    first = false;
    out += key;
    out += " -> ";
    out += json_value_display_text(value);
  }
  return out;
}

// Strings come back without JSON quotes, so text that holds an object can be parsed again by the
// caller.
std::string answer_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_json_compact(value);
}

// Nested arrays are flattened and empty parts leave no stray comma: ["A", null, ["B", "C"]] gives
// "A, B, C". Objects, numbers and booleans appear as compact JSON.
std::string json_value_display_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (const Json& element : value) {
      std::string text = json_value_display_text(element);
      if (text.empty()) continue;
      if (!out.empty()) out += ", ";
      out += text;
    }
    return out;
  }
  return to_json_compact(value);
}

// Each member is shortened on its own, so one long answer doesn't hide the others; the key is not
// shortened.
std::vector<std::string> answer_display_text(const Json& value) {
  if (!value.is_object()) return {truncate_display_text(json_value_display_text(value))};
  std::vector<std::string> out;
  for (const auto& [key, member] : value.items())
    out.push_back(key + "=" + truncate_display_text(json_value_display_text(member)));
  return out;
}

std::string truncate_display_text(std::string_view text) { return truncate_chars(text, 80, "..."); }

}  // namespace mewlark
