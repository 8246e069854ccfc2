/*
 * Checks how hook payloads in JSON are turned into permission, question and elicitation requests.
 * Most tests are tables: a row's JSON text is parsed, usually wrapped in a HookEvent, passed to
 * one normalizer, and the optional result is compared with the row. The helpers ask and elicit
 * paste a fragment into a payload that already names the event, so a test spells out just the part
 * it varies. An empty result means that the payload is not a request of that kind.
 */
#include "mewlark/agents/claude_code.h"

#include <gtest/gtest.h>

namespace mewlark::agents {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

// A row that expects no request can stop after `request`, because the loop never reads the other
// fields then. For `diff`, nullopt means that there is no diff at all, which is not the same as an
// empty text.
struct PermissionCase {
  const char* payload;
  bool request;
  const char* tool = "";
  const char* target = "";
  std::optional<std::string> diff = std::nullopt;
  const char* risk = "";
};

TEST(ClaudePermission, Table) {
  const PermissionCase cases[] = {
      {R"({"hook_event_name":"PreToolUse"})", true, "Unknown", "Unknown call", std::nullopt, "low"},
      {R"({"hook_event_name":"PreToolUse","tool_name":7})", true, "Unknown", "Unknown call", std::nullopt, "low"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Task"})", false},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Agent"})", false},
      {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion"})", false},
      {R"({"hook_event_name":"PreToolUse","tool_name":"task"})", true, "task", "task call", std::nullopt, "low"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", false},
      {R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})", false},
      {R"({"hook_event_name":"pretooluse","tool_name":"Bash"})", false},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"a.rs","old_string":"x\n","new_string":"y\n"}})",
       true, "Edit", "a.rs", "-x\n+y\n", "low"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cargo test"}})", true,
       "Bash", "cargo test", "$ cargo test", "high"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"TodoWrite","tool_input":{"todos":[]}})", true,
       "TodoWrite", "TodoWrite call", std::nullopt, "low"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"n","content":"a\n"}})",
       true, "Write", "n", "+a", "medium"},
      // The source is not looked at.
      {R"({"hook_event_name":"PreToolUse","source":"codex","tool_name":"Read","tool_input":{"file_path":"r"}})",
       true, "Read", "r", std::nullopt, "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto request = normalize_claude_permission(HookEvent(J(c.payload)), "rid");
    // This has to be an ASSERT: after a mismatch the lines below could read an empty optional.
    ASSERT_EQ(request.has_value(), c.request);
    if (!request) continue;
    EXPECT_EQ(request->agent, "Claude");
    EXPECT_EQ(request->tool, c.tool);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->diff, c.diff);
    EXPECT_EQ(request->risk, c.risk);
    EXPECT_FALSE(request->cursor_event);
  }
}

// The tool input is pasted in as raw JSON, so it must be a complete JSON value and not a bare
// word.
std::optional<QuestionRequest> ask(const std::string& tool_input, const char* event = "PreToolUse") {
  return normalize_claude_question(
      HookEvent(J(std::string(R"({"hook_event_name":")") + event + R"(","tool_name":"AskUserQuestion","tool_input":)" + tool_input + "}")),
      "rid", "PreToolUse");
}

// The last argument is the event the caller accepts, and the payload's own event must equal it.
// Each refusal differs from the accepted payload in one respect: the accepted event, the tool
// name, no tool_input, or an input without question text.
TEST(ClaudeQuestion, EventAndToolMustMatch) {
  Json payload = J(R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"question":"Q"}})");
  EXPECT_TRUE(normalize_claude_question(HookEvent(payload), "r", "PreToolUse"));
  EXPECT_FALSE(normalize_claude_question(HookEvent(payload), "r", "PermissionRequest"));
  payload["tool_name"] = "Bash";
  EXPECT_FALSE(normalize_claude_question(HookEvent(payload), "r", "PreToolUse"));
  EXPECT_FALSE(normalize_claude_question(HookEvent(J(R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion"})")),
                                         "r", "PreToolUse"));
  EXPECT_FALSE(ask(R"({"options":["a"]})"));
}

// A question's index is its place in the incoming list, not in the result, so a dropped entry
// leaves a gap in the numbers.
TEST(ClaudeQuestion, ItemsKeepTheirPositions) {
  auto two = ask(R"({"questions":[{"question":"First?"},{"prompt":"Second?"}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->questions.size(), 2u);
  EXPECT_EQ(two->questions[0].index, 0u);
  EXPECT_EQ(two->questions[1].index, 1u);
  EXPECT_EQ(two->first().question, "First?");

  // Text is trimmed before it is tested for emptiness. The first entry becomes empty and is
  // dropped; the second becomes "Real" and keeps index 1 although it is now at position 0.
  auto skipped = ask(R"({"questions":[{"question":"   "},{"question":" Real \n"}]})");
  ASSERT_EQ(skipped->questions.size(), 1u);
  EXPECT_EQ(skipped->questions[0].index, 1u);
  EXPECT_EQ(skipped->questions[0].question, "Real");

  // An empty list (or one with nothing readable) falls back to the tool input itself.
  auto inline_question = ask(R"({"questions":[],"question":"Inline?","options":["y","n"]})");
  ASSERT_EQ(inline_question->questions.size(), 1u);
  EXPECT_EQ(inline_question->questions[0].index, 0u);
  EXPECT_EQ(inline_question->questions[0].options.size(), 2u);
  EXPECT_TRUE(ask(R"({"questions":[{"question":""}],"message":"From message"})"));
}

struct ItemCase {
  const char* value;
  std::optional<QuestionItem> expected;
};

// The fields of an expected item are position, header, question text, multiple choice, free text
// and options. The position passed in is 3 for every row, and the item must carry it unchanged.
TEST(ClaudeQuestion, ItemTable) {
  using O = QuestionOption;
  // A key that is present decides even if its type is wrong: "header":1 hides "title":"T", and
  // "multiSelect":"yes" hides "multi_select":true, so each falls back to its default. Options
  // without a readable label are dropped, so [" ","",3,{L},"x"] would leave two. Labels are
  // trimmed (" v " becomes "v"), but a description keeps its blanks.
  const ItemCase cases[] = {
      {R"({"question":5,"prompt":"p"})", std::nullopt},  // the present question decides
      {R"({"prompt":"p","message":"m"})", QuestionItem{3, std::nullopt, "p", false, true, {}}},
      {R"({"question":"q","title":"T"})", QuestionItem{3, "T", "q", false, true, {}}},
      {R"({"question":"q","header":1,"title":"T"})", QuestionItem{3, std::nullopt, "q", false, true, {}}},
      {R"({"question":"q","multiSelect":true,"allowFreeform":false})", QuestionItem{3, std::nullopt, "q", true, false, {}}},
      {R"({"question":"q","multi_select":true,"allow_freeform":"no"})", QuestionItem{3, std::nullopt, "q", true, true, {}}},
      {R"({"question":"q","multiSelect":"yes","multi_select":true,"freeform":false})",
       QuestionItem{3, std::nullopt, "q", false, false, {}}},
      {R"({"question":"q","options":[" ","",3,{"label":"L","description":"D"}," x "]})",
       QuestionItem{3, std::nullopt, "q", false, true, {O{"L", "D"}, O{"x", std::nullopt}}}},
      {R"({"question":"q","options":[{"title":"T"},{"label":null,"title":"U"},{"value":" v ","detail":" d "},{"text":"t","hint":4}]})",
       QuestionItem{3, std::nullopt, "q", false, true, {O{"T", std::nullopt}, O{"v", " d "}, O{"t", std::nullopt}}}},
      {R"({"question":"q","options":"a"})", QuestionItem{3, std::nullopt, "q", false, true, {}}},
      {R"(["q"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_question_item(3, J(c.value)), c.expected) << c.value;
  }
}

// `members` follows the event name directly, so it must start with a comma.
std::optional<QuestionRequest> elicit(const std::string& members) {
  return normalize_claude_elicitation(HookEvent(J(R"({"hook_event_name":"Elicitation")" + members + "}")), "rid");
}

// Without a schema the request carries an empty object rather than nothing. The tool input is
// built anew from the trimmed message and that schema, so session_id does not appear in it.
TEST(ClaudeElicitation, WithoutSchema) {
  auto request = elicit(R"(,"message":"  Need input  ","session_id":"s")");
  ASSERT_TRUE(request);
  ASSERT_EQ(request->questions.size(), 1u);
  EXPECT_EQ(request->first(), (QuestionItem{0, std::nullopt, "Need input", false, true, {}}));
  EXPECT_EQ(request->requested_schema, Json::object());
  EXPECT_EQ(request->tool_input, J(R"({"message":"Need input","requested_schema":{}})"));
  EXPECT_EQ(request->hook_event_name, "Elicitation");
  EXPECT_EQ(request->agent, "Claude");
  EXPECT_FALSE(normalize_claude_elicitation(HookEvent(J(R"({"hook_event_name":"elicitation"})")), "r"));
}

// The first of message, question and prompt that is present decides. A blank or non-string message
// does not fall through to the next key; the text becomes the fixed word "Question".
TEST(ClaudeElicitation, MessageLookup) {
  EXPECT_EQ(elicit(R"(,"message":"  ","question":"Real")")->first().question, "Question");
  EXPECT_EQ(elicit(R"(,"question":"Q2","prompt":"P")")->first().question, "Q2");
  EXPECT_EQ(elicit(R"(,"prompt":"P")")->first().question, "P");
  EXPECT_EQ(elicit(R"(,"message":7)")->first().question, "Question");
}

struct SchemaCase {
  const char* schema;
  QuestionItem expected;
};

// Only properties whose value is an object count, so {"b":{...},"a":"text"} is a single field. A
// single field gives the header, by title or else by key, and its string enum values become
// options that rule out free text. With two fields the header goes and the message lists the keys
// in sorted order. An empty string stays a valid enum option, unlike in a question's options.
TEST(ClaudeElicitation, SchemaTable) {
  using O = QuestionOption;
  const SchemaCase cases[] = {
      {R"({"properties":{"confirm":{"type":"boolean"}}})", {0, "confirm", "M", false, true, {}}},
      {R"({"properties":{"c":{"title":"Color","description":"Pick one","enum":["red","green"]}}})",
       {0, "Color", "M", false, false, {O{"red", "Pick one"}, O{"green", "Pick one"}}}},
      {R"({"properties":{"c":{"enum":[1,"x"]}}})", {0, "c", "M", false, false, {O{"x", std::nullopt}}}},
      {R"({"properties":{"c":{"enum":[]}}})", {0, "c", "M", false, true, {}}},
      {R"({"properties":{"c":{"enum":[""]}}})", {0, "c", "M", false, false, {O{"", std::nullopt}}}},
      {R"({"properties":{"b":{},"a":{"title":"A"}}})",
       {0, std::nullopt, "M\nReply with JSON containing fields: \"a\", \"b\"", false, true, {}}},
      {R"({"properties":{"b":{"title":"B"},"a":"text"}})", {0, "B", "M", false, true, {}}},
      {R"({"properties":[]})", {0, std::nullopt, "M", false, true, {}}},
      {R"("a schema")", {0, std::nullopt, "M", false, true, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto request = elicit(std::string(R"(,"message":"M","requested_schema":)") + c.schema);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first(), c.expected);
    // The schema is passed on as it came, even when it is a plain string that yields no field.
    EXPECT_EQ(*request->requested_schema, J(c.schema));
    EXPECT_EQ(request->tool_input["requested_schema"], J(c.schema));
  }
}

// A server key is copied when it is present, even with the value null, and left out when it is
// absent, so a reader of the tool input can still tell the two apart.
TEST(ClaudeElicitation, ToolInputCopiesOnlyPresentServerKeys) {
  auto request = elicit(R"(,"message":"M","mcp_server_name":"fs")");
  EXPECT_EQ(request->tool_input, J(R"({"message":"M","requested_schema":{},"mcp_server_name":"fs"})"));
  auto all = elicit(R"(,"message":"M","mcp_server_name":null,"mode":"form","url":"u")");
  EXPECT_EQ(all->tool_input,
            J(R"({"message":"M","requested_schema":{},"mcp_server_name":null,"mode":"form","url":"u"})"));
}

}  // namespace
}  // namespace mewlark::agents
