#pragma once
// Our entries in Cursor's user hooks file (~/.cursor/hooks.json): one per event of
// CURSOR_HOOK_EVENTS, running mewlark-hook with "--source cursor".

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// The events we register, as the agent table gives them.
inline constexpr std::span<const std::string_view> CURSOR_HOOK_EVENTS = agent_info(AgentKind::Cursor).hook_events;
// Emptied lists of these earlier event names are deleted by registration.
inline constexpr std::span<const std::string_view> CURSOR_LEGACY_EVENTS =
    agent_info(AgentKind::Cursor).retired_hook_events;

std::filesystem::path cursor_hooks_path(const std::filesystem::path& profile_dir);
// The entry's own "command", then the "command" of each object in its "hooks" array.
std::vector<std::string> cursor_entry_commands(const Json& entry);
// Windows: "<relay>" --source cursor; POSIX: guarded_relay_command with --source cursor.
std::string cursor_hook_command(std::string_view relay_path, CommandStyle style);
// Brings our commands in the hooks file, under any event, to the current text (the file
// is written only when one changed); how many changed.
HookResult<uint64_t> refresh_cursor_hooks(const HookContext& context);

HookResult<bool> register_cursor_hook(const HookContext& context);
HookResult<uint64_t> unregister_cursor_hook(const HookContext& context);
// Every event holds an entry naming this relay path with "--source cursor".
bool is_cursor_hook_registered(const HookContext& context);

}  // namespace mewlark::agents
