#pragma once
// Our hook groups in Claude Code's user settings (~/.claude/settings.json): one group per
// event of CLAUDE_HOOK_EVENTS, each running mewlark-hook.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// The events we register, as the agent table gives them.
inline constexpr std::span<const std::string_view> CLAUDE_HOOK_EVENTS = agent_info(AgentKind::Claude).hook_events;

// The command text Claude Code runs: PowerShell or plain quoted on Windows, elsewhere the
// guarded POSIX command (guarded_relay_command, without arguments).
enum class ClaudeCommandForm { PowerShell, Plain, Posix };

std::filesystem::path claude_settings_path(const std::filesystem::path& profile_dir);
std::string_view claude_hook_matcher(std::string_view event);
// The MEWLARK_/TINDREL_ CLAUDE_HOOK_(USE_)POWERSHELL switches; on when none is set.
bool claude_hook_uses_powershell();
// The form in force for the style: Windows follows the PowerShell switch.
ClaudeCommandForm claude_command_form(CommandStyle style);
std::string claude_hook_command(std::string_view relay_path, ClaudeCommandForm form);

// A group holding a hook object of ours (or, without a "hooks" list, one itself).
bool is_own_claude_hook_group(const Json& group);
// Removes our hook objects from one event array (remove_own_hooks); how many.
size_t remove_own_claude_groups(Json& event_array);
// Brings our commands in the settings file, under any event, to the command in force (the file is
// written only when one changed); how many changed.
HookResult<uint64_t> refresh_claude_code_hooks(const HookContext& context);

// The variable that keeps Claude Code from setting its own terminal title, so that the title a
// terminal shows stays one we can find the session's window by. While the title switch is on
// and our hooks are registered, the settings' top-level "env" object carries it with the value
// "1", beside our hooks.
//
// Which entry is ours: the user may set the same variable, to "1" or anything else. We add it
// only where it is absent, and remember that we did (and whether we made "env" for it) in the
// record of what we added to the settings file (HookDocumentEdit::own_record), stamped with the
// file as our write left it. We remove it only while that record is believed, that is while the
// file is exactly as our last write left it, and the value is still "1": a variable in a file the
// user replaced or rewrote is theirs and is never overwritten or removed. The record changes
// before the document is written and is put back when that write fails, so the two stay in step.
inline constexpr std::string_view kClaudeTitleEnvName = "CLAUDE_CODE_DISABLE_TERMINAL_TITLE";
// <app data>/data/claude-title-env.json: where an earlier version kept that record, by the
// settings path alone; it is removed, unread.
std::filesystem::path claude_title_env_record_path(const std::filesystem::path& app_data_dir);

// Writes our group into each of the ten events (replacing earlier ones), and with them our
// title variable when context.disable_claude_title is on (else removes ours); true.
HookResult<bool> register_claude_code_hook(const HookContext& context);
// Removes our groups from every event, and our title variable; the number of groups removed
// (the file is written only when something was removed).
HookResult<uint64_t> unregister_claude_code_hook(const HookContext& context);
// Puts our title variable in line with context.disable_claude_title: added when the switch is
// on and our hooks are registered, removed (ours only) otherwise. True when the document
// changed; nothing is written when it already agrees.
HookResult<bool> sync_claude_title_env(const HookContext& context);
// What switching Claude Code on would add to its settings, worked out by the very edit
// register_claude_code_hook makes (nothing is written): under "hooks", one line per event with our
// group as compact JSON ("…, " before it standing for the entries already in that list, which
// stay), and beside it "env" with our title variable when it goes in too: the text reads as the
// members of one JSON object. The consent dialog shows it.
HookResult<std::string> preview_claude_code_hook(const HookContext& context);
// All ten events carry our group with the right matcher and the command form in force.
bool is_claude_code_hook_registered(const HookContext& context);

}  // namespace mewlark::agents
