#pragma once
// Readers of hook message payloads shared by the hook path and the discovery scanners. A member
// of the wrong JSON type counts as absent; where a member has two names, the second is read only
// when the first is not present at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_event.h"
#include "mewlark/app/session.h"
#include "mewlark/base/agent_kind.h"
#include "mewlark/base/json.h"

namespace mewlark {

// The member `first`, or `second` only when `first` is not present at all.
const Json* member_or_alternate(const Json& object, std::string_view first, std::string_view second);
// The same, as text; nullptr when the chosen member is not text.
const std::string* text_or_alternate(const Json& object, std::string_view first,
                                     std::string_view second);

// The `message.content` of a transcript record as text: a trimmed text, or the text items of an
// array joined by line breaks; nullopt when empty or of another shape.
std::optional<std::string> message_content_text(const Json& record);
// Non-empty trimmed texts of content items: objects of type "text" with a `text`.
std::optional<std::string> content_items_text(const Json& items);
// Codex variant: any object's `text`, else (only when absent) its `content`.
std::optional<std::string> codex_content_items_text(const Json& items);

// Whether an event is `kind`'s: its line's `source` text (nullptr when absent or not text) is the
// agent's key, its agent is the agent's display name (ASCII letters in any case), or its session id
// begins with the agent's id prefix.
bool is_agent_event(AgentKind kind, std::string_view agent, std::string_view session_id, const std::string* source);
// A Task or Agent tool call's PreToolUse or PostToolUse, of its `tool_name` and `hook_event_name`
// texts (nullptr when absent).
bool is_subagent_tool_event(const std::string* tool, const std::string* event);
// The line's `permission_mode` (else `permissionMode`), trimmed; nullopt when absent or empty.
std::optional<std::string> permission_mode_of(const agents::HookEvent& event);
// "Auto compact" for an automatic compaction (`trigger` "auto"), else "/compact".
std::string compact_prompt_text(const std::string* trigger);
// "Permission: <first line, 160>" or "Permission requested".
std::string permission_prompt_text(const std::optional<std::string>& subject);

// SipHash-1-3 with both key halves zero.
uint64_t siphash13(std::string_view bytes);
// "subagent:<16 hex>" of the texts, each fed as its bytes and one 0xFF byte.
std::string subagent_fallback_id(std::initializer_list<std::string_view> parts);

}  // namespace mewlark
