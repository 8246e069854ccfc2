#pragma once
// Cursor's blocking hook events (its own camel-case names) as permission requests.

#include <optional>
#include <string_view>

#include "mewlark/agents/requests.h"

namespace mewlark::agents {

// True for the Cursor events whose relay waits for a decision (the relay protocol's blocking
// events of Cursor: "preToolUse", "beforeShellExecution", "beforeMCPExecution", "beforeReadFile"
// and "subagentStart", exact).
bool is_cursor_tool_event(std::string_view event);

std::optional<PermissionRequest> normalize_cursor_permission(const HookEvent& payload, std::string_view request_id);

}  // namespace mewlark::agents
