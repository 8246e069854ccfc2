// Reading a hook line once into its record: each member found, ill-typed and missing members
// told apart, the older relay names read only when the current one is absent.

#include "mewlark/agents/hook_event.h"

#include <gtest/gtest.h>

namespace mewlark::agents {
namespace {

TEST(HookEventRecord, ReadsEveryMemberOnceWithItsTypeKept) {
  const Json line = Json::parse(R"({
    "source":"codex","agent":"Codex","hook_event_name":"PermissionRequest","tool_name":"shell",
    "session_id":"codex:1","request_id":"r9","prompt":"go","cwd":"/w","permission_mode":"default",
    "tool_input":{"command":"ls"},"mewlark_pid_chain":[3,2,1],"unknown_member":1})");
  const HookEvent event(line);
  ASSERT_TRUE(event.is_object);
  EXPECT_TRUE(event.source.text_is("codex"));
  EXPECT_TRUE(event.agent.text_is("Codex"));
  EXPECT_TRUE(event.hook_event_name.text_is("PermissionRequest"));
  EXPECT_TRUE(event.tool_name.text_is("shell"));
  EXPECT_TRUE(event.session_id.text_is("codex:1"));
  EXPECT_TRUE(event.request_id.text_is("r9"));
  EXPECT_TRUE(event.prompt.text_is("go"));
  EXPECT_TRUE(event.cwd.text_is("/w"));
  EXPECT_TRUE(event.permission_mode.text_is("default"));
  // Members that are not text are kept as values, with no text.
  ASSERT_TRUE(event.tool_input.present());
  EXPECT_EQ(event.tool_input.text(), nullptr);
  EXPECT_EQ(*event.tool_input.value(), Json::parse(R"({"command":"ls"})"));
  EXPECT_EQ(event.context.pid_chain, (terminal::PidChain{3, 2, 1}));
  // The record holds values of its own: it outlives the line.
  const HookEvent kept(Json::parse(R"({"session_id":"s","mewlark_pid_chain":[7]})"));
  EXPECT_TRUE(kept.session_id.text_is("s"));
  EXPECT_EQ(kept.context.pid_chain, terminal::PidChain{7});
  // Absent members are absent, not empty.
  EXPECT_FALSE(event.tool_use_id.present());
  EXPECT_FALSE(event.trigger.present());
}

TEST(HookEventRecord, IllTypedMembersArePresentWithoutText) {
  const Json line = Json::parse(
      R"({"session_id":42,"hook_event_name":null,"tool_name":["Bash"],"source":{"x":1},"request_id":true})");
  const HookEvent event(line);
  for (const HookMember* member :
       {&event.session_id, &event.hook_event_name, &event.tool_name, &event.source, &event.request_id}) {
    EXPECT_TRUE(member->present());
    EXPECT_EQ(member->text(), nullptr);
    EXPECT_FALSE(member->text_is(""));
  }
  EXPECT_TRUE(event.session_id.value()->is_number());
  EXPECT_TRUE(event.hook_event_name.value()->is_null());
}

TEST(HookEventRecord, ALineThatIsNotAnObjectHasNoMembers) {
  for (const char* text : {"[]", R"(["session_id","x"])", R"("session_id")", "null", "7"}) {
    SCOPED_TRACE(text);
    const Json line = Json::parse(text);
    const HookEvent event(line);
    EXPECT_FALSE(event.is_object);
    EXPECT_FALSE(event.session_id.present());
    EXPECT_FALSE(event.hook_event_name.present());
  }
}

TEST(HookEventRecord, OlderRelayNamesCountOnlyWhenTheCurrentOneIsAbsent) {
  struct Case {
    const char* line;
    const char* chain;  // the pid chain member as sent, or nullptr for none
    terminal::PidChain pids;
  };
  const Case cases[] = {
      {R"({"tindrel_pid_chain":[1]})", "[1]", {1}},
      {R"({"mewlark_pid_chain":[2],"tindrel_pid_chain":[1]})", "[2]", {2}},
      // The current name decides even when its value is useless.
      {R"({"mewlark_pid_chain":null,"tindrel_pid_chain":[1]})", "null", {}},
      {R"({"mewlark_pid_chain":"x","tindrel_pid_chain":[1]})", R"("x")", {}},
      {R"({"pid_chain":[1]})", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Json line = Json::parse(c.line);
    const HookEvent event(line);
    EXPECT_EQ(event.context.pid_chain, c.pids);
    EXPECT_EQ(event.context_as_sent.pid_chain, c.chain ? Json::parse(c.chain) : Json(nullptr));
  }
  const Json older = Json::parse(
      R"({"tindrel_console_title":"old","mewlark_stamp_diag":{"a":1},"tindrel_stamp_diag":{"b":2},
          "tindrel_console_mirror_diag":[1]})");
  const HookEvent both(older);
  EXPECT_EQ(both.context.console_title, "old");
  EXPECT_EQ(*both.stamp_diag, Json::parse(R"({"a":1})"));
  EXPECT_EQ(*both.console_mirror_diag, Json::parse("[1]"));
  EXPECT_FALSE(both.context.wt_pid_named);
}

}  // namespace
}  // namespace mewlark::agents
