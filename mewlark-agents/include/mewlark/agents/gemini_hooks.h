#pragma once
// Our hook groups in Gemini CLI's user settings (~/.gemini/settings.json): one per event of
// GEMINI_HOOK_EVENTS, running mewlark-hook with "--source gemini".

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

inline constexpr std::array<std::string_view, 8> GEMINI_HOOK_EVENTS = {
    "SessionStart", "BeforeAgent", "BeforeTool", "AfterTool", "AfterAgent", "Notification", "PreCompress", "SessionEnd"};

// Emptied lists of these event names are deleted by registration.
inline constexpr std::array<std::string_view, 4> GEMINI_LEGACY_EVENTS = {"PermissionRequest", "PostToolUse",
                                                                         "PreToolUse", "Stop"};

std::filesystem::path gemini_settings_path(const std::filesystem::path& profile_dir);
// Removes our hooks, bare or inside groups (a group emptied by that goes too); how many.
size_t remove_own_gemini_entries(Json& event_array);
// Windows: & '<relay>' --source gemini; POSIX: guarded_relay_command with --source gemini.
std::string gemini_hook_command(std::string_view relay_path, CommandStyle style);
// Brings our commands in the settings file, bare or in a group, under any event, to the current
// text (the file is written only when one changed); how many changed.
HookResult<uint64_t> refresh_gemini_hooks(const HookContext& context);

// True when the file changed and was written; false when it already held exactly our groups.
HookResult<bool> register_gemini_hook(const HookContext& context);
HookResult<uint64_t> unregister_gemini_hook(const HookContext& context);
bool is_gemini_hook_registered(const HookContext& context);

}  // namespace mewlark::agents
