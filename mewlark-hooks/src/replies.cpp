/*
 * Turns the outcome of a hook run into the JSON line the calling agent reads on standard output,
 * and supplies a decision from the environment when a caller asks for the fallback.
 * emit_round_trip_output chooses between an explicit allow for Claude, a permission reply for
 * Cursor and a document handed in ready-made, in that order. Whatever it chooses goes through
 * print_document; if no case applies, nothing is written. The only state kept between calls is the
 * flag that limits the fallback warning to one.
 */
#include "mewlark/hooks/replies.h"

#include <cstdio>

#include <fmt/format.h>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark::hooks {
namespace {

using Json = nlohmann::json;
constexpr const char* kTarget = "mewlark_hook";

struct CursorSubject {
  std::string tool;
  std::string target;
};

// Names the call for the message texts. A null or non-object payload makes each member lookup
// return null, so the event defaults to "preToolUse" and the result is {"preToolUse",
// "preToolUse"}.
CursorSubject cursor_subject(const Json* payload) {
  const bool is_object = payload && payload->is_object();
  auto member = [&](const char* key) -> const Json* {
    if (!is_object) return nullptr;
    auto it = payload->find(key);
    return it == payload->end() ? nullptr : &*it;
  };
  const Json* event_value = member("hook_event_name");
  std::string event = event_value && event_value->is_string() ? event_value->get<std::string>()
                                                              : std::string("preToolUse");
  if (event == "beforeShellExecution") {
    const Json* cmd = member("command");
    return {"Shell", cmd && cmd->is_string()
                         ? std::string(first_chars(cmd->get_ref<const std::string&>(), 200))
                         : std::string("shell command")};
  }
  if (event == "beforeReadFile") {
    const Json* path = member("file_path");
    // Tried only when "file_path" is absent. A "file_path" that is present but not a string ends
    // as "(file)" without a look at "path".
    if (!path) path = member("path");
    return {"Read", path && path->is_string() ? path->get<std::string>() : std::string("(file)")};
  }
  if (event == "beforeMCPExecution") return {"MCP", event};
  const Json* tool = member("tool_name");
  return {tool && tool->is_string() ? tool->get<std::string>() : event, event};
}

}  // namespace

// Only the exact text "deny" denies. "Deny" matches neither known value, so it logs the warning
// and allows.
int run_fallback_policy(std::string_view reason) {
  auto value = env_var("MEWLARK_HOOK_FALLBACK");
  // An empty value returned for the first name passes this test, so the second name is not
  // consulted and the empty text later counts as passthrough.
  if (!value || !is_valid_utf8(*value)) value = env_var("TINDREL_HOOK_FALLBACK");
  // From here on value is set and valid UTF-8, which the dereferences and the log call below rely
  // on.
  if (!value || !is_valid_utf8(*value)) value = "passthrough";
  if (*value == "deny") return kDecisionDeny;
  if (*value == "passthrough" || value->empty()) return kDecisionAllow;
  // A misspelt "deny" silently lets every call through: say so, but once per run, not per use.
  static bool warned = false;
  if (!warned) {
    warned = true;
    MK_WARN(kTarget, "MEWLARK_HOOK_FALLBACK has unknown value; treating as passthrough",
            log::text("value", *value), log::text("reason", reason));
  }
  return kDecisionAllow;
}

void print_document(const Json& document) {
  std::string text = to_json_compact(document);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so the reader has the whole line without waiting for the buffer to fill or the
  // process to end.
  std::fflush(stdout);
}

void emit_suppress_output(AgentKind source) {
  if (source == AgentKind::Gemini) print_document(Json{{"suppressOutput", true}});
}

// Only a null pointer gets the default; a pointer to a JSON null is copied out as null.
Json default_hook_output(const Json* value) {
  if (value) return *value;
  return Json{{"hookSpecificOutput", {{"permissionDecision", "allow"}}}};
}

// Each message is written under both its snake_case and camelCase key, and the two must stay
// equal. Allowing a beforeShellExecution of "ls" gives "Mewlark user approved Shell: ls". Only
// Deny sets "continue" to false.
Json cursor_permission_reply(CursorVerdict verdict, const Json* payload) {
  const CursorSubject s = cursor_subject(payload);
  Json reply = Json::object();
  switch (verdict) {
    case CursorVerdict::Allow: {
      std::string agent = fmt::format("Mewlark user approved {}: {}", s.tool, s.target);
      reply = {{"permission", "allow"}, {"continue", true}, {"agent_message", agent},
               {"agentMessage", agent}};
      break;
    }
    case CursorVerdict::Deny: {
      std::string user = fmt::format("Mewlark user blocked {}: {}", s.tool, s.target);
      std::string agent = fmt::format(
          "Mewlark user denied permission for {}; do not retry the same call.", s.tool);
      reply = {{"permission", "deny"}, {"continue", false}, {"user_message", user},
               {"userMessage", user}, {"agent_message", agent}, {"agentMessage", agent}};
      break;
    }
    case CursorVerdict::Ask: {
      // Nobody decided: Cursor asks its own user rather than running the call unasked.
      std::string agent =
          fmt::format("Mewlark got no decision for {}: {}; Cursor asks the user.", s.tool, s.target);
      reply = {{"permission", "ask"}, {"continue", true}, {"agent_message", agent},
               {"agentMessage", agent}};
      break;
    }
  }
  return reply;
}

Json claude_permission_allow() {
  return Json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}}}};
}

// The event must be present and exactly "PreToolUse". A missing tool name does not hold the
// document back; only "AskUserQuestion" does.
bool claude_allow_needs_document(const Json* payload) {
  if (!payload || !payload->is_object()) return false;
  const std::string* event = json_text(*payload, "hook_event_name");
  const std::string* tool = json_text(*payload, "tool_name");
  // A question that goes on in the terminal is let through with a plain exit: an allow document
  // would settle it without asking.
  return event && *event == "PreToolUse" && !(tool && *tool == "AskUserQuestion");
}

void emit_round_trip_output(AgentKind source, bool blocking, int decision, bool user_decided,
                            const std::optional<Json>& hook_output, const Json* payload) {
  // Claude Code reads a silent exit 0 as "no opinion" and then asks in the terminal again (and
  // refuses outright in -p mode), so the user's allow has to be said in so many words.
  if (source == AgentKind::Claude && blocking && !hook_output && user_decided && decision == kDecisionAllow &&
      claude_allow_needs_document(payload)) {
    print_document(claude_permission_allow());
    return;
  }
  if (source == AgentKind::Cursor && blocking && !hook_output) {
    // Deny is tested first and holds whether or not the user decided. An allow becomes Allow only
    // if the user gave it, otherwise Ask.
    CursorVerdict verdict = decision == kDecisionDeny ? CursorVerdict::Deny
                            : user_decided           ? CursorVerdict::Allow
                                                     : CursorVerdict::Ask;
    print_document(cursor_permission_reply(verdict, payload));
    return;
  }
  // Both branches above require hook_output to be empty, so a supplied document is printed
  // unchanged for every agent.
  if (hook_output) print_document(*hook_output);
}

}  // namespace mewlark::hooks
