#pragma once
// Codex CLI's "PermissionRequest" hook event and the decision document printed back to it.

#include <optional>
#include <string_view>

#include "mewlark/agents/requests.h"

namespace mewlark::agents {

std::optional<PermissionRequest> normalize_codex_permission(const HookEvent& payload, std::string_view request_id);

// {"hookSpecificOutput":{"decision":{"behavior":"allow"|"deny"},"hookEventName":"PermissionRequest"}}
Json codex_permission_decision(bool allow);

}  // namespace mewlark::agents
