/*
 * Brings the hook commands of four agents up to date from a fixed table, where an entry pairs an
 * agent's name with its refresh function. Refreshing them all follows table order and sums the
 * changes, and a failure is logged and counted as zero so that the later entries still run.
 */
#include "mewlark/agents/hook_refresh.h"

#include <array>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/base/log.h"

namespace mewlark::agents {

namespace {

constexpr std::string_view kTarget = "mewlark_app_lib";

constexpr std::array<HookRefresh, 4> kRefreshes = {{
    {"claude", refresh_claude_code_hooks},
    {"codex", refresh_codex_hooks},
    {"cursor", refresh_cursor_hooks},
    {"gemini", refresh_gemini_hooks},
}};

}  // namespace

// Names match exactly, case included. An unknown name gets kNone, whose refresh succeeds with 0,
// so the caller can use the result without checking it.
const HookRefresh& hook_refresh(std::string_view agent) {
  static constexpr HookRefresh kNone{"", [](const HookContext&) -> HookResult<uint64_t> { return 0; }};
  for (const HookRefresh& refresh : kRefreshes)
    if (refresh.agent == agent) return refresh;
  return kNone;
}

uint64_t refresh_and_log(const HookRefresh& refresh, const HookContext& context) {
  auto changed = refresh.refresh(context);
  if (!changed) {
    MK_WARN(kTarget, "failed to bring Mewlark hook commands up to date", log::text("agent", refresh.agent),
            log::display("error", display_hook_config_error(changed.error())));
    return 0;
  }
  if (*changed > 0) {
    MK_INFO(kTarget, "brought Mewlark hook commands up to date", log::text("agent", refresh.agent),
            log::number("changed", *changed));
  }
  return *changed;
}

uint64_t refresh_all_hook_commands(const HookContext& context) {
  uint64_t total = 0;
  for (const HookRefresh& refresh : kRefreshes) total += refresh_and_log(refresh, context);
  return total;
}

}  // namespace mewlark::agents
