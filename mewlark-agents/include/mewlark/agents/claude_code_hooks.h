#pragma once
// Our hook groups in Claude Code's user settings (~/.claude/settings.json): one group per
// event of CLAUDE_HOOK_EVENTS, each running mewlark-hook.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

inline constexpr std::array<std::string_view, 10> CLAUDE_HOOK_EVENTS = {
    "SessionStart", "PreToolUse",        "PostToolUse",      "Notification", "Stop", "UserPromptSubmit",
    "PreCompact",   "PostCompact",       "PermissionRequest", "SessionEnd"};

// The command text Claude Code runs: PowerShell or plain quoted on Windows, sh-quoted elsewhere.
enum class ClaudeCommandForm { PowerShell, Plain, Posix };

std::filesystem::path claude_settings_path(const std::filesystem::path& profile_dir);
std::string_view claude_hook_matcher(std::string_view event);
// The MEWLARK_/TINDREL_ CLAUDE_HOOK_(USE_)POWERSHELL switches; on when none is set.
bool claude_hook_uses_powershell();
// The form in force for the style: Windows follows the PowerShell switch.
ClaudeCommandForm claude_command_form(CommandStyle style);
std::string claude_hook_command(std::string_view relay_path, ClaudeCommandForm form);

bool is_own_claude_hook_group(const Json& group);
// Removes our groups from one event array (others keep their order); returns how many.
size_t remove_own_claude_groups(Json& event_array);

// Writes our group into each of the ten events (replacing earlier ones); true.
HookResult<bool> register_claude_code_hook(const HookContext& context);
// Removes our groups from every event; the number removed (the file is written only then).
HookResult<uint64_t> unregister_claude_code_hook(const HookContext& context);
// All ten events carry our group with the right matcher and the command form in force.
bool is_claude_code_registered(const HookContext& context);

}  // namespace mewlark::agents
