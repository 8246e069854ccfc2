// Rules every normaliser shares: kind test, session id fallback, copied members, context keys.

#include "mewlark/agents/requests.h"

#include <gtest/gtest.h>

#include <functional>

#include "mewlark/agents/claude_code.h"
#include "mewlark/agents/codex_cli.h"
#include "mewlark/agents/cursor_cli.h"
#include "mewlark/base/json.h"

namespace mewlark::agents {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Each normaliser with a payload of its own kind, as JSON records.
struct Normaliser {
  // Shown in failure messages and also compared in ToolInputCopiedOrEmpty, which skips two rows by
  // this exact text, so renaming a row can bring it into that test.
  const char* name;
  // Written without the outer braces and without a trailing comma; payload_with supplies both when
  // it builds the object.
  const char* event_fields;  // members that make the payload this normaliser's kind
  // The session id expected when the payload has none or has one that is not a string. Cursor's
  // carries its own prefix.
  const char* anon;
  std::function<std::optional<Json>(const Json&)> run;
};

// Gives the differing request types one return type, so a single loop can test them all. An empty
// optional stays empty and to_json is not called.
template <class R>
std::optional<Json> as_json(const std::optional<R>& record) {
  return record ? std::optional<Json>(to_json(*record)) : std::nullopt;
}

// Built on the first call and shared by reference afterwards. Each Normalisers test loops over
// this table, so a new row must satisfy the shared rules as well as its own kind test.
const std::vector<Normaliser>& normalisers() {
  static const std::vector<Normaliser> all = {
      {"claude permission", R"("hook_event_name":"PreToolUse","tool_name":"Bash")", "anon",
       [](const Json& p) { return as_json(normalize_claude_permission(HookEvent(p), "r1")); }},
      {"claude question", R"("hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"question":"Go?"})",
       "anon", [](const Json& p) { return as_json(normalize_claude_question(HookEvent(p), "r1", "PreToolUse")); }},
      {"claude elicitation", R"("hook_event_name":"Elicitation")", "anon",
       [](const Json& p) { return as_json(normalize_claude_elicitation(HookEvent(p), "r1")); }},
      {"cursor permission", R"("hook_event_name":"beforeShellExecution")", "cursor:anon",
       [](const Json& p) { return as_json(normalize_cursor_permission(HookEvent(p), "r1")); }},
      {"codex permission", R"("hook_event_name":"PermissionRequest","tool_name":"shell")", "anon",
       [](const Json& p) { return as_json(normalize_codex_permission(HookEvent(p), "r1")); }},
  };
  return all;
}

// Joins a row's own members with the extra ones. For the Cursor row, "cwd":3 gives
// {"hook_event_name":"beforeShellExecution","cwd":3}; an empty extra adds no comma, since JSON
// does not allow one before the closing brace.
Json payload_with(const Normaliser& n, const std::string& extra) {
  std::string text = std::string("{") + n.event_fields + (extra.empty() ? "" : "," + extra) + "}";
  return Json::parse(text);
}

TEST(Normalisers, NonObjectPayloadsGiveNone) {
  for (const auto& n : normalisers()) {
    // All four are valid JSON, so the refusal comes from the normaliser and not the parser. The
    // first is an event name as a bare string, which must not count as an event.
    for (const char* payload : {R"("PreToolUse")", "[]", "null", "7"}) {
      EXPECT_FALSE(n.run(J(payload))) << n.name << " " << payload;
    }
  }
}

TEST(Normalisers, SharedMembers) {
  for (const auto& n : normalisers()) {
    SCOPED_TRACE(n.name);
    auto bare = n.run(payload_with(n, ""));
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["request_id"], "r1");
    EXPECT_EQ((*bare)["session_id"], n.anon);
    EXPECT_TRUE((*bare)["cwd"].is_null());
    EXPECT_TRUE((*bare)["permission_mode"].is_null());
    // Context members are written as null when the payload lacks them. Presence is asserted first
    // because indexing a mutable Json object with a missing key inserts null, which would satisfy
    // the second check.
    for (const char* key : {"mewlark_pid_chain", "mewlark_console_title", "mewlark_wt_pid",
                            "mewlark_wt_hwnd", "mewlark_console_hwnd"}) {
      ASSERT_TRUE(bare->contains(key)) << key;
      EXPECT_TRUE((*bare)[key].is_null()) << key;
    }

    // The number 42 is not turned into "42" but replaced by the fallback id, while cwd is copied
    // whatever its type.
    auto numbered = n.run(payload_with(n, R"("session_id":42,"cwd":3,"permission_mode":"plan")"));
    EXPECT_EQ((*numbered)["session_id"], n.anon);
    EXPECT_EQ((*numbered)["cwd"], 3);
    EXPECT_EQ((*numbered)["permission_mode"], "plan");
    // An empty string is still a string, so it is kept and the fallback is not used.
    EXPECT_EQ((*n.run(payload_with(n, R"("session_id":"")")))["session_id"], "");

    // A tindrel_ member counts only when its mewlark_ twin is absent: the title "t" is taken from
    // the old key, while pid 9 wins over 8. Values are copied unchecked, so the array [5] survives
    // as a window handle.
    auto context = n.run(payload_with(
        n, R"("mewlark_pid_chain":null,"tindrel_pid_chain":[1,2],"tindrel_console_title":"t",)"
           R"("mewlark_wt_pid":9,"tindrel_wt_pid":8,"tindrel_console_hwnd":[5],)"
           R"("mewlark_wezterm_pane":"3","mewlark_wezterm_socket":"s")"));
    EXPECT_TRUE((*context)["mewlark_pid_chain"].is_null());  // the present current key decides
    EXPECT_EQ((*context)["mewlark_console_title"], "t");
    EXPECT_EQ((*context)["mewlark_wt_pid"], 9);
    EXPECT_EQ((*context)["mewlark_console_hwnd"], J("[5]"));
    // These members were in the payload but are not carried into the record, and the old prefix
    // never appears in the output.
    EXPECT_FALSE(context->contains("mewlark_wezterm_pane"));
    EXPECT_FALSE(context->contains("mewlark_wezterm_socket"));
    EXPECT_FALSE(context->contains("tindrel_pid_chain"));

    // Deterministic, and the payload is left alone.
    Json payload = payload_with(n, R"("session_id":"s","tool_input":{"command":"ls"})");
    Json before = payload;
    // Compares whole optionals, so the check also holds for a row that gives no record for this
    // payload.
    EXPECT_EQ(n.run(payload), n.run(payload));
    EXPECT_EQ(payload, before);
  }
}

TEST(Normalisers, ToolInputCopiedOrEmpty) {
  // Elicitations build their own tool input; Cursor builds one only when the key is absent.
  for (const auto& n : normalisers()) {
    // The question row already has a tool_input among its own members, so the absent case below
    // cannot be built from it.
    if (std::string_view(n.name) == "claude elicitation" || std::string_view(n.name) == "claude question") continue;
    SCOPED_TRACE(n.name);
    // Absent and null are different cases: a missing key becomes {}, an explicit null stays null,
    // and an object is copied whole.
    EXPECT_EQ((*n.run(payload_with(n, "")))["tool_input"], Json::object());
    EXPECT_TRUE((*n.run(payload_with(n, R"("tool_input":null)")))["tool_input"].is_null());
    EXPECT_EQ((*n.run(payload_with(n, R"("tool_input":{"x":[1]})")))["tool_input"], J(R"({"x":[1]})"));
  }
}

TEST(RequestJson, PermissionKeysAndOrder) {
  auto request = normalize_claude_permission(
      HookEvent(J(R"({"hook_event_name":"PreToolUse","tool_name":"Read","session_id":"s","tool_input":{"file_path":"f"}})")),
      "id");
  ASSERT_TRUE(request);
  // Compared as text, so the order of keys matters too: a new member must appear here in its
  // sorted place. Unset members are written as null, not left out.
  EXPECT_EQ(to_json_compact(to_json(*request)),
            R"({"agent":"Claude","cwd":null,"diff":null,"mewlark_console_hwnd":null,"mewlark_console_title":null,)"
            R"("mewlark_pid_chain":null,"mewlark_wt_hwnd":null,"mewlark_wt_pid":null,"permission_mode":null,)"
            R"("request_id":"id","risk":"low","session_id":"s","target":"f","tool":"Read",)"
            R"("tool_input":{"file_path":"f"},"type":"tool.permission_request"})");
}

TEST(RequestJson, QuestionRepeatsTheFirstItem) {
  auto request = normalize_claude_question(
      HookEvent(J(R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","session_id":"s",
            "tool_input":{"questions":[{"question":"Pick","header":"H","options":["a",{"label":"b","hint":"h"}],
                                        "allowFreeform":false}]}})")),
      "id", "PermissionRequest");
  ASSERT_TRUE(request);
  Json record = to_json(*request);
  // Both option forms end up alike: the plain string "a" gets a null description, and the object's
  // hint "h" becomes its description. The camel-case allowFreeform is read from the item, and
  // multi_select is false when not given.
  Json item = J(R"({"allow_freeform":false,"header":"H","index":0,"multi_select":false,
                   "options":[{"description":null,"label":"a"},{"description":"h","label":"b"}],"question":"Pick"})");
  // The list holds the full item, and its text, options and freeform flag are repeated at the top
  // level, so the two must agree.
  EXPECT_EQ(record["questions"], Json::array({item}));
  EXPECT_EQ(record["question"], "Pick");
  EXPECT_EQ(record["options"], item["options"]);
  EXPECT_EQ(record["allow_freeform"], false);
  EXPECT_EQ(record["type"], "user.question");
  EXPECT_EQ(record["hook_event_name"], "PermissionRequest");
  // Unlike the null members of a permission record, these two are left out entirely for this
  // question.
  EXPECT_FALSE(record.contains("requested_schema"));
  EXPECT_FALSE(record.contains("answer_transport"));
}

}  // namespace
}  // namespace mewlark::agents
