#pragma once
// Bringing our hook entries up to date wherever they are found: an entry written by an earlier
// version (a command that stops the agent when the relay is gone), by the earlier product, or
// for a relay in another folder gets the command registration writes now. The application does
// this at start-up and before it reports an agent's registration.

#include <cstdint>
#include <string_view>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

struct HookRefresh {
  std::string_view agent;  // "claude", "codex", "cursor", "gemini"
  HookResult<uint64_t> (*refresh)(const HookContext& context);
};
// The refresh of one agent by its name (an unknown name gives one that changes nothing).
const HookRefresh& hook_refresh(std::string_view agent);

// Runs one refresh and logs what it changed (INFO) or why it failed (WARN); the number of
// commands changed (0 on failure).
uint64_t refresh_and_log(const HookRefresh& refresh, const HookContext& context);
// Every agent's refresh; the total number of commands changed.
uint64_t refresh_all_hook_commands(const HookContext& context);

}  // namespace mewlark::agents
