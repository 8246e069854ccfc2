#pragma once
// What the hook relay prints for the agent and which exit code it ends with: the Gemini no-op
// document, the default hook output, the Cursor permission reply and the fallback policy.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mewlark/base/agent_kind.h"

namespace mewlark::hooks {

inline constexpr int kDecisionAllow = 0;
inline constexpr int kDecisionDeny = 2;
inline constexpr int kDecisionNone = 99;
inline constexpr int kDecisionError = 100;

// MEWLARK_HOOK_FALLBACK (else TINDREL_HOOK_FALLBACK): exactly "deny" gives 2, anything else 0.
int run_fallback_policy(std::string_view reason);
// Prints {"suppressOutput":true} for Gemini; nothing for the other agents.
void emit_suppress_output(AgentKind source);
// The value itself when present (null included), else {"hookSpecificOutput":{"permissionDecision":"allow"}}.
nlohmann::json default_hook_output(const nlohmann::json* value);

enum class CursorVerdict { Allow, Deny, Ask };
// The permission document for a blocking Cursor event.
nlohmann::json cursor_permission_reply(CursorVerdict verdict, const nlohmann::json* payload);

// The decision document for a Claude PreToolUse the user allowed:
// {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}}.
nlohmann::json claude_permission_allow();
// True for a Claude PreToolUse payload whose allow needs that document (not AskUserQuestion,
// whose terminal transport goes on with a plain exit).
bool claude_allow_needs_document(const nlohmann::json* payload);

// Writes the document compactly with one line break to standard output.
void print_document(const nlohmann::json& document);

// The end of a round trip: the Cursor reply for a blocking Cursor event without hook output
// (ask when nobody decided); the Claude allow document for a Claude PreToolUse the application
// allowed without hook output; else the hook output when there is one, else nothing.
void emit_round_trip_output(AgentKind source, bool blocking, int decision, bool user_decided,
                            const std::optional<nlohmann::json>& hook_output,
                            const nlohmann::json* payload);

}  // namespace mewlark::hooks
