#pragma once
// Our hook groups in Gemini CLI's user settings (~/.gemini/settings.json): one per event of
// GEMINI_HOOK_EVENTS, running mewlark-hook with "--source gemini".

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// The events we register, as the agent table gives them.
inline constexpr std::span<const std::string_view> GEMINI_HOOK_EVENTS = agent_info(AgentKind::Gemini).hook_events;
// Emptied lists of these event names are deleted by registration.
inline constexpr std::span<const std::string_view> GEMINI_LEGACY_EVENTS =
    agent_info(AgentKind::Gemini).retired_hook_events;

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
