#pragma once
// Codex rollout files (~/.codex/sessions/**/rollout-*.jsonl): one file becomes the summary from
// which the Codex scanner builds a session card.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/base/json.h"
#include "mewlark/app/discovery/process_scans.h"
#include "mewlark/app/session.h"

namespace mewlark::discovery {

struct CodexRolloutSummary {
  std::optional<DetectedCodexProcess> process;  // filled by the scanner's pairing
  std::string id;
  std::string file_name;  // "rollout-....jsonl"
  std::string title;
  SessionStatus status = SessionStatus::Idle;
  std::optional<std::string> you_say;
  std::optional<std::string> agent_says;
  std::optional<std::string> cwd;
  int64_t started_at = 0;
  int64_t last_event_at = 0;
  bool working = false;
  bool task_complete = false;
  bool compacting = false;
  bool compact_finished = false;
};

// The working state of a rollout parse, kept between reads of a growing file.
struct CodexRolloutState {
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> you_say;
  std::optional<std::string> agent_says;
  std::optional<int64_t> started_at;
  std::optional<int64_t> last_event_at;
  bool working = false;
  bool task_complete = false;
  bool compacting = false;
  bool compact_finished = false;
};

struct CodexRolloutParser {
  using State = CodexRolloutState;
  using Summary = CodexRolloutSummary;
  static void feed_line(State& state, std::string_view line);
  static std::optional<Summary> finish(const State& state, int64_t modified_ms, const std::filesystem::path& path);
};

// A message content: trimmed text, or the texts of an array's items joined by line feeds.
std::optional<std::string> content_value_text(const Json* value);
// True when the first line, trimmed, is "/compact" in any letter case.
bool is_compact_command(std::string_view text);
// True for the notes Codex itself writes as user messages (its tagged context, the note of an
// aborted turn, AGENTS.md instructions): never a prompt or a title.
bool is_codex_note(std::string_view text);
// Awaiting, active or idle from the flags and the age of the newest record.
SessionStatus derive_session_status(bool working, bool task_complete, bool compacting, bool compact_finished,
                                  int64_t last_event_at, int64_t now);

}  // namespace mewlark::discovery
