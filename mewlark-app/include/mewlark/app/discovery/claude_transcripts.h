#pragma once
// Claude Code transcripts (JSON lines under ~/.claude/projects): their summaries and the scanner
// that refreshes existing sessions from the newest eight, adopting a recent live placeholder for
// a transcript that has no session yet.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/recent_files.h"

namespace mewlark {
class EventEmitter;
}

namespace mewlark::discovery {

// The last thing a transcript shows; `Interrupted`: the user stopped the turn (Esc), and Claude
// Code waits for the next prompt.
enum class TranscriptActivity { None, UserText, AssistantText, ToolUse, ToolResult, Interrupted };

// Claude Code's own notes in user records, never something the user typed: its interrupt markers
// ("[Request interrupted by user]", "[Request interrupted by user for tool use]"), and texts wrapped
// in its tags (a local command's name, arguments and output, a shell command typed after "!" and
// its output, system reminders, background task notices), as Claude Code 2.1.346 writes them.
bool is_claude_interrupt_marker(std::string_view text);
// The text less every tagged note in it: a note (a system reminder) and the user's own words can
// share one text, and only the words are the user's. A tag without its closing tag stays.
std::string without_claude_notes(std::string_view text);

struct ClaudeTranscriptSummary {
  std::string session_id;
  std::string title;
  SessionStatus status = SessionStatus::Idle;  // at the time of the last derivation
  std::optional<std::string> you_say;
  std::optional<std::string> agent_says;
  int64_t first_ts_ms = 0;
  int64_t last_ts_ms = 0;
  // What the status and the agent's line are derived from again in every pass, as a transcript left
  // mid-turn must turn idle once it has been quiet long enough, though its file stays unchanged.
  TranscriptActivity activity = TranscriptActivity::None;
  // When the last activity is Interrupted: the time of the interrupt (Unix ms).
  int64_t interrupted_at = 0;
  std::string running_says;                // the agent's line while a turn runs
  std::optional<std::string> settled_says;  // the agent's line otherwise
  // Where the session ran: the first working folder its records name, and the name of the
  // projects folder holding the file (the working folder with every other character than a
  // letter or digit turned into '-').
  std::optional<std::string> cwd;
  std::string project_folder;

  bool operator==(const ClaudeTranscriptSummary&) const = default;
};

// Sets the status and the agent's line of a summary for the time `now` (Unix ms): idle once the last record
// is more than five minutes old (quiet_turn_is_over), else following the last activity.
void derive_claude_transcript_status(ClaudeTranscriptSummary& summary, int64_t now);

// The working state of a transcript parse, kept between reads of a growing file.
struct ClaudeTranscriptState {
  std::optional<std::string> record_session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> ai_title;
  std::optional<std::string> prompt;
  std::optional<std::string> assistant;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_detail;
  std::optional<int64_t> earliest;
  std::optional<int64_t> latest;
  TranscriptActivity activity = TranscriptActivity::None;
  std::optional<int64_t> interrupted_at;  // the interrupt record's time, when it has one
};

struct ClaudeTranscriptParser {
  using State = ClaudeTranscriptState;
  using Summary = ClaudeTranscriptSummary;
  static void feed_line(State& state, std::string_view line);
  static std::optional<Summary> finish(const State& state, int64_t modified_ms, const std::filesystem::path& path);
};

// The key when it names a placeholder whose last event is at most 30 minutes before `now`.
std::optional<std::string> recent_claude_live_id(std::string_view key, int64_t last_event_at, int64_t now);
// True when the transcript ran in `folder`: its recorded working folder, or else its projects
// folder, names it.
bool claude_transcript_in_folder(const ClaudeTranscriptSummary& summary, std::string_view folder);
// Removes and returns the one recent placeholder that this transcript can belong to: its activity
// starts no earlier than the placeholder's process, and it ran in that process's working folder.
// Nothing when none or several qualify.
std::optional<Session> adopt_claude_live_placeholder(SessionMap& sessions, int64_t now,
                                                     const ClaudeTranscriptSummary& summary);
// Merges the summaries (newest file first) into the session map; true when it changed.
bool merge_claude_transcripts(AppState& state, const std::vector<ClaudeTranscriptSummary>& summaries);

class ClaudeTranscriptScanner {
 public:
  ClaudeTranscriptScanner(std::shared_ptr<AppState> state, EventEmitter& emitter);
  // One pass: list, read, merge, and emit when the map changed. Returns whether it changed.
  bool run_pass();

 private:
  std::shared_ptr<AppState> state_;
  EventEmitter& emitter_;
  TranscriptCache<ClaudeTranscriptParser> cache_;
};

}  // namespace mewlark::discovery
