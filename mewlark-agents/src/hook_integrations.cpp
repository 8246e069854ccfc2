/*
 * Maps each agent kind to a set of four functions (registration check, register, unregister,
 * refresh) and uses it to bring hook commands up to date. refresh_all_hook_commands goes through
 * the known agents, hands the hooked ones to refresh_and_log and adds up the reported changes. A
 * failed refresh is logged and counts as zero, so the remaining agents still get their turn.
 */
#include "mewlark/agents/hook_integrations.h"

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/base/log.h"

namespace mewlark::agents {

namespace {

constexpr std::string_view kTarget = "mewlark_app_lib";

}  // namespace

// The result refers to a static object, so it may be kept. An agent without hooks gets kNone,
// which spares callers a null test.
const HookIntegration& hook_integration(AgentKind agent) {
  static constexpr HookIntegration kClaude{is_claude_code_hook_registered, register_claude_code_hook,
                                           unregister_claude_code_hook, refresh_claude_code_hooks};
  static constexpr HookIntegration kCodex{is_codex_hook_registered, register_codex_hook, unregister_codex_hook,
                                          refresh_codex_hooks};
  static constexpr HookIntegration kCursor{is_cursor_hook_registered, register_cursor_hook, unregister_cursor_hook,
                                           refresh_cursor_hooks};
  static constexpr HookIntegration kGemini{is_gemini_hook_registered, register_gemini_hook, unregister_gemini_hook,
                                           refresh_gemini_hooks};
  static constexpr HookIntegration kNone{
      [](const HookContext&) { return false; },
      [](const HookContext&) -> HookResult<bool> {
        // Registering is the one kNone operation that fails; unregistering and refreshing succeed
        // with 0 because there is nothing to change.
        return std::unexpected(HookConfigError{HookConfigError::Kind::Refused, "this agent runs no hooks of ours"});
      },
      [](const HookContext&) -> HookResult<uint64_t> { return 0; },
      [](const HookContext&) -> HookResult<uint64_t> { return 0; }};
  switch (agent) {
    case AgentKind::Claude:
      return kClaude;
    case AgentKind::Codex:
      return kCodex;
    case AgentKind::Cursor:
      return kCursor;
    case AgentKind::Gemini:
      return kGemini;
    case AgentKind::Aider:
      break;
  }
  return kNone;
}

uint64_t refresh_and_log(AgentKind agent, const HookContext& context) {
  auto changed = hook_integration(agent).refresh(context);
  const std::string_view key = agent_info(agent).key;
  if (!changed) {
    MK_WARN(kTarget, "failed to bring Mewlark hook commands up to date", log::text("agent", key),
            log::display("error", display_hook_config_error(changed.error())));
    return 0;
  }
  if (*changed > 0) {
    MK_INFO(kTarget, "brought Mewlark hook commands up to date", log::text("agent", key),
            log::number("changed", *changed));
  }
  return *changed;
}

// Counts of 2, a failure and 1 add up to 3, so the total alone does not show that an agent failed;
// the warning does.
uint64_t refresh_all_hook_commands(const HookContext& context) {
  uint64_t total = 0;
  for (const AgentKindInfo& agent : kAgentKinds)
    if (agent.hooked()) total += refresh_and_log(agent.kind, context);
  return total;
}

}  // namespace mewlark::agents
