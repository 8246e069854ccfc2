/*
 * Checks how a user's answers, keyed by question index, become the JSON document a hook returns.
 * Most tests build an event, pass it with an answer value to answers_to_hook_output and compare
 * parts of the result. The events cover PreToolUse, PermissionRequest and Elicitation, each of
 * which places the answers differently. The re-keying and display helpers are also called
 * directly, for inputs that are awkward to reach through a whole event.
 */
#include <gtest/gtest.h>

#include "mewlark/app/dispatch/question_answers.h"

namespace mewlark {
namespace {

// The unrelated "extra" field lets a test see that tool input other than the questions survives
// into updatedInput.
Json claude_question(std::string_view event, Json questions) {
  return Json{{"hook_event_name", event},
              {"session_id", "s1"},
              {"tool_input", {{"questions", std::move(questions)}, {"extra", 1}}}};
}

// The spaces around the question text and the two option forms, a plain string and an object with
// a label, are deliberate: tests rely on the trimmed key and on both forms matching.
Json one_question() {
  return Json::array({{{"index", 0}, {"question", " Pick a colour "}, {"options", {"Red", {{"label", "Blue"}}}}}});
}

TEST(QuestionAnswers, PreToolUseAnswerWithOptionLabel) {
  const Json doc = answers_to_hook_output(claude_question("PreToolUse", one_question()), {{"answers", {{"0", "Blue"}}}});
  const Json& specific = doc["hookSpecificOutput"];
  EXPECT_EQ(specific["hookEventName"], "PreToolUse");
  EXPECT_EQ(specific["permissionDecision"], "allow");
  const Json& input = specific["updatedInput"];
  EXPECT_EQ(input["extra"], 1);
  // The questions go back untouched, spaces included; only the keys of answers and answer_sources
  // are trimmed.
  EXPECT_EQ(input["questions"], one_question());
  EXPECT_EQ(input["answers"], (Json{{"Pick a colour", "Blue"}}));
  EXPECT_EQ(input["answer_sources"], (Json{{"Pick a colour", "option"}}));
  EXPECT_EQ(doc["systemMessage"], "Mewlark answered AskUserQuestion: Pick a colour -> Blue");
}

TEST(QuestionAnswers, SourcesFollowOptionLabelsOrTheGivenSources) {
  struct Case {
    Json answer_value;
    Json expected_sources;
  };
  // "Green" is neither Red nor Blue, so it counts as freeform. A list of answers gets a list of
  // sources in the same order.
  const Case cases[] = {
      {{{"answers", {{"0", "Green"}}}}, {{"Pick a colour", "freeform"}}},
      {{{"answers", {{"0", {"Red", "Other"}}}}}, {{"Pick a colour", {"option", "freeform"}}}},
      // Given sources are used after re-keying, even when they disagree with the labels.
      {{{"answers", {{"0", "Red"}}}, {"answer_sources", {{"0", "freeform"}}}}, {{"Pick a colour", "freeform"}}},
  };
  for (const auto& c : cases) {
    const Json doc = answers_to_hook_output(claude_question("PreToolUse", one_question()), c.answer_value);
    EXPECT_EQ(doc["hookSpecificOutput"]["updatedInput"]["answer_sources"], c.expected_sources) << c.answer_value;
  }
}

TEST(QuestionAnswers, RekeysByIndexPositionAndKeepsNonNumericExtras) {
  const Json questions = Json::array({{{"index", 0}, {"question", "A?"}},
                                      {{"question", "B?"}},           // no index: position 1
                                      {{"index", 2.5}, {"question", "C?"}}});  // not an integer: position 2
  // "7" and "+9" both read as numbers but match no question, so they go; "x1" is no number and
  // stays under its own key.
  const Json answers = {{"0", "a"}, {"1", "b"}, {"2", "c"}, {"7", "dropped"}, {"+9", "dropped"}, {"x1", "kept"}};
  EXPECT_EQ(answers_by_question(questions, answers), (Json{{"A?", "a"}, {"B?", "b"}, {"C?", "c"}, {"x1", "kept"}}));
  // A digit string too large for 64 bits is not a number key and is kept.
  EXPECT_EQ(answers_by_question(Json::array(), {{"99999999999999999999999", 1}}),
            (Json{{"99999999999999999999999", 1}}));
  // Answers that are not an object give an empty object, not an error.
  EXPECT_EQ(answers_by_question(questions, "text"), Json::object());
}

TEST(QuestionAnswers, PermissionRequestDocumentAndMadeUpQuestion) {
  const Json doc = answers_to_hook_output(claude_question("PermissionRequest", one_question()), {{"answers", {{"0", "Red"}}}});
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["hookSpecificOutput"]["decision"]["behavior"], "allow");
  EXPECT_EQ(doc["hookSpecificOutput"]["decision"]["updatedInput"]["answers"], (Json{{"Pick a colour", "Red"}}));

  // With no tool input at all, a single default question is made up, and answer_sources is left
  // out rather than sent empty.
  const Json bare = answers_to_hook_output(Json{{"hook_event_name", "PreToolUse"}}, Json::object());
  const Json& input = bare["hookSpecificOutput"]["updatedInput"];
  EXPECT_EQ(input["questions"], Json::parse(R"([{"allow_freeform":true,"header":null,"index":0,"multi_select":false,"options":[],"question":"Question"}])"));
  EXPECT_EQ(input["answers"], Json::object());
  EXPECT_FALSE(input.contains("answer_sources"));
  EXPECT_EQ(bare["systemMessage"], "Answered via Mewlark.");
}

TEST(QuestionAnswers, ElicitationContent) {
  // The schema sits at the top level here and inside tool_input in one_field, so both places are
  // covered.
  const Json two_fields = {{"hook_event_name", "Elicitation"},
                           {"question", "Details?"},
                           {"requested_schema", {{"properties", {{"name", Json::object()}, {"age", Json::object()}}}}}};
  const Json one_field = {{"hook_event_name", "Elicitation"},
                          {"tool_input", {{"requested_schema", {{"properties", {{"name", Json::object()}}}}}}}};
  struct Case {
    Json question, answers, content;
  };
  // Answers named after schema fields pass through. The key "0" names no field: with one field the
  // answer goes under it, with two it falls back to "value". Text holding a JSON object becomes
  // the content itself, even with "x" outside the schema.
  const Case cases[] = {
      {two_fields, {{"name", "Ann"}, {"age", 3}}, {{"name", "Ann"}, {"age", 3}}},
      {two_fields, {{"0", "Ann"}}, {{"value", "Ann"}}},
      {one_field, {{"0", "Ann"}}, {{"name", "Ann"}}},
      {one_field, {{"0", R"({"name":"Bo","x":1})"}}, {{"name", "Bo"}, {"x", 1}}},
      {two_fields, "plain", {{"value", "plain"}}},
  };
  for (const auto& c : cases) {
    const Json doc = answers_to_hook_output(c.question, {{"answers", c.answers}});
    EXPECT_EQ(doc["hookSpecificOutput"]["action"], "accept");
    EXPECT_EQ(doc["hookSpecificOutput"]["content"], c.content) << c.answers;
  }
}

TEST(QuestionAnswers, DisplayTexts) {
  // Empty strings and nulls are skipped, so no stray separators appear.
  EXPECT_EQ(json_value_display_text(Json::array({"t", "", nullptr, 3})), "t, 3");
  const std::string hundred(100, 'x');
  // Long text is cut to 80 characters before the dots, giving 83 in all.
  EXPECT_EQ(answer_display_text(hundred), std::vector<std::string>{std::string(80, 'x') + "..."});
  EXPECT_EQ(answer_display_text(Json{{"a", 1}, {"b", {"x", "y"}}}), (std::vector<std::string>{"a=1", "b=x, y"}));
  EXPECT_TRUE(answer_display_text(Json::object()).empty());
  EXPECT_EQ(answer_summary_text(Json::object()), "Answered via Mewlark.");
}

}  // namespace
}  // namespace mewlark
