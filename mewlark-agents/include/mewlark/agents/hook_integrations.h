#pragma once
// What we do with each hooked agent's documents, in one table: check, register and unregister our
// hook entries, and bring them up to date wherever they are found (an entry written by an earlier
// version, a command that stops the agent when the relay is gone, the earlier product's, or one for
// a relay in another folder gets the command registration writes now). The application does the
// last at start-up and before it reports an agent's registration.

#include <cstdint>

#include "mewlark/agents/hook_documents.h"
#include "mewlark/base/agent_kind.h"

namespace mewlark::agents {

struct HookIntegration {
  bool (*registered)(const HookContext& context);
  HookResult<bool> (*register_hooks)(const HookContext& context);
  HookResult<uint64_t> (*unregister_hooks)(const HookContext& context);
  HookResult<uint64_t> (*refresh)(const HookContext& context);
};
// The agent's integration; an agent that is not hooked gets one that finds nothing registered,
// refuses to register and changes nothing.
const HookIntegration& hook_integration(AgentKind agent);

// Runs one agent's refresh and logs what it changed (INFO) or why it failed (WARN); the number of
// commands changed (0 on failure).
uint64_t refresh_and_log(AgentKind agent, const HookContext& context);
// Every hooked agent's refresh; the total number of commands changed.
uint64_t refresh_all_hook_commands(const HookContext& context);

}  // namespace mewlark::agents
