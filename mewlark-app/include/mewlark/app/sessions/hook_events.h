#pragma once
// Applying one hook event to the session store: record creation, title, prompt line and the agent's line,
// status, times, tasks, sub-agents, process chain and console title, and the Codex stop times.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/agents/hook_event.h"
#include "mewlark/app/app_state.h"
#include "mewlark/base/json.h"

namespace mewlark {

// The longest transcript tail read for a notification's line on the card.
inline constexpr size_t kTranscriptTailBytes = 1024 * 1024;
inline constexpr size_t kTranscriptSearchLines = 256;

// Events that show the agent at work (names compared exactly). A session's start (Claude Code's,
// Codex's and Gemini CLI's "SessionStart", Cursor's "sessionStart") is not one: the agent waits
// for its first prompt.
bool is_running_event(std::string_view event);

// The text of the last assistant record of a transcript (JSON lines), searched from the end over
// at most 256 lines; nothing when a user record, an unparsable line or the start comes first.
std::optional<std::string> search_transcript_text(std::string_view transcript);
// Reads the transcript at `path` (a regular file only, its last 1 MiB only) and searches it.
std::optional<std::string> transcript_agent_says(const std::filesystem::path& path);

// A new record of the hook path: user from the account (account_display_name()), created and
// last changed `now`; made by a running event, "active" with its last running event `now`, else
// "idle" with none (the agent has not started to work).
Session new_hook_session(std::string id, std::string agent, std::string terminal, std::string title,
                         int64_t now, bool running);

// Applies one hook line to AppState::sessions (and codex_stop_times for Codex events). Never
// fails and never emits; the caller emits the session list afterwards.
void apply_hook_event(AppState& state, const agents::HookEvent& event);

// The Cursor and Gemini event lines, run on the locked record inside apply_hook_event.
void apply_cursor_event_line(const agents::HookEvent& event, Session& record);
void apply_gemini_event_line(const agents::HookEvent& event, Session& record);

}  // namespace mewlark
