/*
 * Folds a Codex rollout, one JSON record per line, into a running state and turns that state into
 * the summary shown on a card. Lines must be fed in file order, because each prompt, work item or
 * end of turn overwrites the working, task_complete and compaction flags left by the ones before
 * it. User text from either record kind goes through one classifier that separates aborts, Codex's
 * own notes, "/compact" and real prompts. Finishing reads the state without changing it, settles
 * the id, clamps the times and derives a status from the flags and the clock.
 */
#include "mewlark/app/discovery/codex_rollout.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "mewlark/app/discovery/recent_files.h"
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/text.h"

namespace mewlark::discovery {

namespace {

// Payload types of a response_item that show a turn under way. Seeing one reopens a turn already
// marked complete, but leaves the compaction flags alone.
constexpr std::array<std::string_view, 9> kWorkItemTypes = {
    "reasoning",         "function_call",          "function_call_output",
    "custom_tool_call",  "custom_tool_call_output", "web_search_call",
    "web_search_end",    "patch_apply_begin",       "patch_apply_end"};

// Clears compact_finished, so that a second "/compact" does not read as finished from the first.
// The compacting flag then lasts past task_complete, until an ordinary prompt or an abort.
void start_compaction(CodexRolloutState& s) {
  s.you_say = "/compact";
  s.agent_says = "/compact running\u2026";
  s.working = true;
  s.compacting = true;
  s.task_complete = false;
  s.compact_finished = false;
}

// Clearing both compaction flags is what ends the Awaiting status a finished "/compact" holds. The
// agent's last text stays until it answers again.
void ordinary_prompt(CodexRolloutState& s, std::string text) {
  s.you_say = std::move(text);
  s.working = true;
  s.compacting = false;
  s.compact_finished = false;
  s.task_complete = false;
}

// The user pressed Esc: the turn ended without an answer, and a "/compact" in it never finished.
void abort_turn(CodexRolloutState& s) {
  s.working = false;
  s.task_complete = true;
  s.compacting = false;
  s.compact_finished = false;
}

// Codex writes its own notes to the model as user messages, each a text wrapped in one of its
// tags (or its AGENTS.md heading): never something the user typed.
constexpr std::array<std::string_view, 11> kCodexNoteTags = {
    "turn_aborted",      "environment_context",    "user_instructions",        "user_shell_command",
    "subagent_notification", "context_window_reminder", "current_time_reminder", "collaboration_mode",
    "user_action",       "image_resize_notice",   "agent_message_board_notification"};

bool is_turn_aborted_note(std::string_view text) { return text.starts_with("<turn_aborted>"); }

// The abort test must come first: turn_aborted is also among the note tags, so the note test would
// drop it and the turn would go on counting as working.
void user_message(CodexRolloutState& s, std::string text) {
  if (is_turn_aborted_note(text)) abort_turn(s);
  else if (is_codex_note(text)) return;
  else if (is_compact_command(text)) start_compaction(s);
  else ordinary_prompt(s, std::move(text));
}

}  // namespace

// The text must open with a listed tag and end with the same one closed.
// "<user_action>x</user_action>" has its '>' at 12, so the tag is the 11 characters from 1. A
// prompt that merely starts with "<div>" stays the user's.
bool is_codex_note(std::string_view text) {
  text = trim_ws(text);
  if (text.starts_with("# AGENTS.md instructions for ")) return true;
  if (!text.starts_with('<')) return false;
  const size_t close = text.find('>');
  if (close == std::string_view::npos) return false;
  const std::string_view tag = text.substr(1, close - 1);
  return std::find(kCodexNoteTags.begin(), kCodexNoteTags.end(), tag) != kCodexNoteTags.end() &&
         text.ends_with("</" + std::string(tag) + ">");
}

std::optional<std::string> content_value_text(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return trimmed_non_empty(std::string_view(value->get_ref<const std::string&>()));
  if (value->is_array()) return codex_content_items_text(*value);
  return std::nullopt;
}

// Only the first line counts, in any letter case: "/compact" followed by more lines matches, while
// "/compact now" has 12 characters and is an ordinary prompt.
bool is_compact_command(std::string_view text) {
  if (text.empty()) return false;
  const std::string_view line = trim_ws(first_line(text));
  return line.size() == 8 && iequals_ascii(line, "/compact");
}

SessionStatus derive_session_status(bool working, bool task_complete, bool compacting, bool compact_finished,
                                    int64_t last_event_at, int64_t now) {
  // Tested first because the end of a compaction also sets task_complete, which would give Idle
  // below.
  if (compacting && compact_finished) return SessionStatus::Awaiting;
  // A turn whose end was never written (Codex killed, or a record of an end this reader does not
  // know) is not working for ever.
  if (working) return quiet_turn_is_over(last_event_at, now) ? SessionStatus::Idle : SessionStatus::Active;
  if (last_event_at <= 0 || task_complete) return SessionStatus::Idle;
  // With no turn open and none completed, the session counts as active for under 20 seconds: a gap
  // of 19'999 ms is Active, 20'000 is Idle.
  return saturating_sub(now, last_event_at) > 19'999 ? SessionStatus::Idle : SessionStatus::Active;
}

// A line that is not a JSON object changes nothing. The timestamp is taken before the type is
// looked at, so a record of an unknown type still counts as a sign of life.
void CodexRolloutParser::feed_line(State& s, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& record = *parsed;
  if (auto t = rfc3339_to_unix_ms(json_member(record, "timestamp"))) {
    // Keeps the newest time, so a record written out of order cannot move the last event back.
    if (!s.last_event_at || *s.last_event_at < *t) s.last_event_at = *t;
    if (!s.started_at) s.started_at = *t;
  }
  const std::string* type = json_text(record, "type");
  if (!type) return;
  const Json* payload = json_member(record, "payload");
  if (*type == "session_meta") {
    if (!payload || !payload->is_object()) return;
    // The first id and cwd found are kept if another session_meta follows, but its payload time
    // replaces started_at.
    if (!s.id)
      if (const std::string* id = json_text(*payload, "id")) s.id = *id;
    if (!s.cwd)
      if (const std::string* cwd = json_text(*payload, "cwd")) s.cwd = *cwd;
    if (auto t = rfc3339_to_unix_ms(json_member(*payload, "timestamp"))) s.started_at = *t;
  } else if (*type == "response_item") {
    if (!payload || !payload->is_object()) return;
    const std::string* kind = json_text(*payload, "type");
    if (!kind) return;
    if (std::find(kWorkItemTypes.begin(), kWorkItemTypes.end(), *kind) != kWorkItemTypes.end()) {
      s.working = true;
      s.task_complete = false;
    }
    if (*kind != "message") return;
    const std::string* role = json_text(*payload, "role");
    auto text = content_value_text(json_member(*payload, "content"));
    if (!text || !role) return;
    if (*role == "assistant") {
      // While compacting is set, the agent's messages are ignored so that the "/compact" progress
      // text stays on the card.
      if (!s.compacting) s.agent_says = std::move(*text);
    } else if (*role == "user") {
      user_message(s, std::move(*text));
    }
  } else if (*type == "event_msg") {
    if (!payload || !payload->is_object()) return;
    const std::string* kind = json_text(*payload, "type");
    if (!kind) return;
    if (*kind == "agent_message") {
      if (const std::string* message = json_text(*payload, "message")) {
        const std::string_view trimmed = trim_ws(*message);
        if (!trimmed.empty() && !s.compacting) s.agent_says = std::string(trimmed);
      }
    } else if (*kind == "task_complete") {
      // The compacting flag stays set here: the Awaiting status needs it together with
      // compact_finished.
      if (s.compacting) {
        s.agent_says = "/compact complete";
        s.compact_finished = true;
      }
      s.task_complete = true;
      s.working = false;
    } else if (*kind == "user_message") {
      if (const std::string* message = json_text(*payload, "message")) {
        const std::string_view trimmed = trim_ws(*message);
        if (trimmed.empty()) return;
        user_message(s, std::string(trimmed));
      }
    } else if (*kind == "turn_aborted") {
      abort_turn(s);
    } else if (*kind == "task_started") {
      // The compaction flags are left as they are, so a start written after the "/compact" prompt
      // does not cancel it.
      s.working = true;
      s.task_complete = false;
    }
  }
}

// Gives nothing when neither a session_meta nor the file name yields an id.
std::optional<CodexRolloutSummary> CodexRolloutParser::finish(const State& s, int64_t modified_ms,
                                                              const std::filesystem::path& path) {
  std::string id;
  if (s.id) {
    id = *s.id;
  } else {
    if (!path.has_stem()) return std::nullopt;
    std::string stem = path.stem().native();
    if (!is_valid_utf8(stem)) return std::nullopt;
    // "rollout-abc.jsonl" gives "abc"; a stem of just "rollout-" leaves an empty id, refused
    // below.
    std::string_view rest = stem;
    while (rest.starts_with("rollout-")) rest.remove_prefix(8);
    id = std::string(rest);
  }
  if (id.empty()) return std::nullopt;

  CodexRolloutSummary summary;
  summary.id = std::move(id);
  // The bare name, without folders, is what the scanner compares with the rollouts a process holds
  // open.
  summary.file_name = path.filename().native();
  summary.cwd = s.cwd;
  // A record cannot be newer than the file that holds it: a time stamped by a wrong clock counts
  // as the file's own last-write time, or an unfinished turn would stay "active" for ever.
  const auto at_most_modified = [&](std::optional<int64_t> t) { return t ? std::min(*t, modified_ms) : t; };
  summary.last_event_at = at_most_modified(s.last_event_at).value_or(modified_ms);
  summary.started_at = at_most_modified(s.started_at).value_or(summary.last_event_at);
  // The flags go out beside the status because the scanner derives it again from them in each
  // pass, as a cached summary's would go stale.
  summary.working = s.working;
  summary.task_complete = s.task_complete;
  summary.compacting = s.compacting;
  summary.compact_finished = s.compact_finished;
  summary.status = derive_session_status(s.working, s.task_complete, s.compacting, s.compact_finished,
                                         summary.last_event_at, now_unix_ms());
  if (s.you_say) {
    summary.title = first_line_truncated(*s.you_say, 80);
  } else if (auto folder = s.cwd ? path_file_name_text(std::string_view(*s.cwd)) : std::nullopt) {
    summary.title = *folder;
  } else {
    summary.title = "Codex session";
  }
  if (s.you_say) summary.you_say = first_line_truncated(*s.you_say, 200);
  if (s.agent_says) summary.agent_says = first_line_truncated(*s.agent_says, 200);
  return summary;
}

}  // namespace mewlark::discovery
