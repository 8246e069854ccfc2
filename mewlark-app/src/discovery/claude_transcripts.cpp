#include "mewlark/app/discovery/claude_transcripts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/base/text.h"

namespace mewlark::discovery {

namespace {

constexpr int64_t kPlaceholderAdoptMs = 1'800'001;
constexpr int64_t kRecentRunningMs = 30'000;
// The Esc that stops a turn also ends the hook that was running (a permission request in the
// bar): its relay hangs up and the card is resumed a moment after the interrupt is written.
constexpr int64_t kInterruptHangUpMs = 5'000;

// The tags of Claude Code's notes (the tag a note's text begins with, and the one it ends with).
constexpr std::array<std::string_view, 12> kClaudeNoteTags = {
    "command-name", "command-message",      "command-args",       "local-command-stdout",
    "local-command-stderr", "local-command-caveat", "bash-input", "bash-stdout",
    "bash-stderr",  "bash-exit-code",       "system-reminder",    "task-notification"};

bool is_note_tag(std::string_view tag) {
  return std::find(kClaudeNoteTags.begin(), kClaudeNoteTags.end(), tag) != kClaudeNoteTags.end();
}

// The file stem: the name without its last extension; a name whose only dot leads keeps it all.
std::optional<std::string> file_stem_text(const std::filesystem::path& path) {
  std::string stem = path.stem().native();
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

const Json* pointer_value(const Json& object, std::string_view first, std::string_view second) {
  const Json* outer = json_object_member(object, first);
  return outer ? json_member(*outer, second) : nullptr;
}

// What a user record says in the user's own words: its texts less Claude Code's notes, and
// whether one of them is an interrupt marker. Records Claude Code marks as its own (the output of
// a local command, the summary that continues a compacted conversation) say nothing.
struct UserWords {
  std::optional<std::string> text;
  bool interrupted = false;
};

UserWords user_words(const Json& record) {
  UserWords words;
  if (json_bool(record, "isMeta") == true || json_bool(record, "isCompactSummary") == true) return words;
  const Json* content = pointer_value(record, "message", "content");
  std::vector<std::string_view> texts;
  if (content && content->is_string()) {
    texts.push_back(content->get_ref<const std::string&>());
  } else if (content && content->is_array()) {
    for (const Json& item : *content) {
      const std::string* kind = json_text(item, "type");
      const std::string* text = json_text(item, "text");
      if (kind && *kind == "text" && text) texts.push_back(*text);
    }
  }
  std::string said;
  for (std::string_view raw : texts) {
    const std::string words_only = without_claude_notes(raw);
    const std::string_view text = trim_ws(words_only);
    if (text.empty()) continue;
    if (is_claude_interrupt_marker(text)) {
      words.interrupted = true;
      continue;
    }
    if (!said.empty()) said += '\n';
    said += text;
  }
  if (!said.empty()) words.text = std::move(said);
  return words;
}

}  // namespace

bool is_claude_interrupt_marker(std::string_view text) {
  text = trim_ws(text);
  constexpr std::string_view kStart = "[Request interrupted by user";
  return text.starts_with(kStart) && text.ends_with(']') &&
         text.find(']') == text.size() - 1;
}

std::string without_claude_notes(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('<', pos);
    const size_t open_end = open == std::string_view::npos ? open : text.find('>', open);
    if (open_end == std::string_view::npos) break;
    const std::string_view tag = text.substr(open + 1, open_end - open - 1);
    if (is_note_tag(tag)) {
      const std::string closing = "</" + std::string(tag) + ">";
      if (const size_t close = text.find(closing, open_end + 1); close != std::string_view::npos) {
        out.append(text.substr(pos, open - pos));
        pos = close + closing.size();
        continue;
      }
    }
    out.append(text.substr(pos, open + 1 - pos));
    pos = open + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void ClaudeTranscriptParser::feed_line(State& s, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& record = *parsed;

  std::optional<int64_t> time = rfc3339_to_unix_ms(json_member(record, "timestamp"));
  if (!time) time = rfc3339_to_unix_ms(json_member(record, "created_at"));
  if (time) {
    s.earliest = s.earliest ? std::min(*s.earliest, *time) : *time;
    s.latest = s.latest ? std::max(*s.latest, *time) : *time;
  }
  if (!s.record_session_id)
    if (const std::string* id = text_or_alternate(record, "session_id", "sessionId")) s.record_session_id = *id;
  if (!s.cwd) {
    if (const std::string* cwd = text_or_alternate(record, "cwd", "project_path")) {
      s.cwd = *cwd;
    } else if (const Json* nested = pointer_value(record, "workspace", "cwd"); nested && nested->is_string()) {
      s.cwd = nested->get<std::string>();
    }
  }
  if (!s.ai_title)
    if (const std::string* title = text_or_alternate(record, "aiTitle", "ai_title")) s.ai_title = *title;

  const std::string* type = json_text(record, "type");
  if (!type) return;
  const Json* role = pointer_value(record, "message", "role");
  const bool role_matches = role && role->is_string() && role->get_ref<const std::string&>() == *type;
  const Json* content = pointer_value(record, "message", "content");
  const bool content_array = content && content->is_array();

  if (*type == "last-prompt") {
    if (const std::string* prompt = json_text(record, "lastPrompt")) {
      const std::string words_only = without_claude_notes(*prompt);
      const std::string_view trimmed = trim_ws(words_only);
      if (!trimmed.empty() && !is_claude_interrupt_marker(trimmed))
        s.prompt = std::string(trimmed);
    }
  } else if (*type == "user") {
    bool interrupted = false;
    if (role_matches) {
      UserWords words = user_words(record);
      if (words.text) {
        s.prompt = std::move(*words.text);
        s.activity = TranscriptActivity::UserText;
      }
      interrupted = words.interrupted;
    }
    if (content_array)
      for (const Json& item : *content)
        if (item.is_object())
          if (const std::string* kind = json_text(item, "type"); kind && *kind == "tool_result") {
            s.activity = TranscriptActivity::ToolResult;
            break;
          }
    if (interrupted) {
      s.activity = TranscriptActivity::Interrupted;
      s.interrupted_at = time;
    }
  } else if (*type == "assistant") {
    if (role_matches)
      if (auto text = message_content_text(record)) {
        s.assistant = std::move(*text);
        s.activity = TranscriptActivity::AssistantText;
      }
    if (content_array)
      for (auto it = content->rbegin(); it != content->rend(); ++it) {
        const Json& item = *it;
        if (!item.is_object()) continue;
        const std::string* kind = json_text(item, "type");
        if (!kind || *kind != "tool_use") continue;
        const std::string* name = text_or_alternate(item, "name", "tool_name");
        if (!name) continue;
        s.tool_name = *name;
        s.tool_detail.reset();
        if (const Json* input = json_object_member(item, "input"))
          if (const std::string* detail = text_or_alternate(*input, "description", "command")) s.tool_detail = *detail;
        s.activity = TranscriptActivity::ToolUse;
        break;
      }
  }
}

std::optional<ClaudeTranscriptSummary> ClaudeTranscriptParser::finish(const State& s, int64_t modified_ms,
                                                                      const std::filesystem::path& path) {
  std::optional<std::string> id = file_stem_text(path);
  if (!id) id = s.record_session_id;
  if (!id || trim_ws(*id).empty()) return std::nullopt;

  ClaudeTranscriptSummary summary;
  summary.session_id = *id;
  // A record cannot be newer than the file that holds it: a time stamped by a wrong clock (a
  // year ahead) counts as the file's own last-write time, or the card would stay busy for ever.
  const auto at_most_modified = [&](std::optional<int64_t> t) { return t ? std::min(*t, modified_ms) : t; };
  summary.first_ts_ms = at_most_modified(s.earliest).value_or(modified_ms);
  summary.last_ts_ms = std::max(at_most_modified(s.latest).value_or(modified_ms), modified_ms);
  summary.cwd = s.cwd;
  summary.project_folder = path.parent_path().filename().string();

  summary.activity = s.activity;
  if (s.activity == TranscriptActivity::Interrupted)
    summary.interrupted_at = at_most_modified(s.interrupted_at).value_or(summary.last_ts_ms);
  if (s.tool_name) {
    if (s.tool_detail && !trim_ws(*s.tool_detail).empty())
      summary.running_says = fmt::format("{}: {}", *s.tool_name, first_line_truncated(*s.tool_detail, 160));
    else
      summary.running_says = fmt::format("{} running...", *s.tool_name);
  } else {
    summary.running_says = "Claude Code is running";
  }
  if (s.assistant) summary.settled_says = first_line_truncated(*s.assistant, 200);
  derive_claude_transcript_status(summary, now_unix_ms());

  if (s.prompt) {
    summary.title = first_line_truncated(*s.prompt, 80);
    summary.you_say = first_line_truncated(*s.prompt, 200);
  } else if (s.ai_title) {
    summary.title = *s.ai_title;
  } else if (auto folder = s.cwd ? path_file_name_text(std::string_view(*s.cwd)) : std::nullopt) {
    summary.title = *folder;
  } else {
    summary.title = "Claude Code session";
  }
  return summary;
}

void derive_claude_transcript_status(ClaudeTranscriptSummary& summary, int64_t now) {
  if (summary.last_ts_ms <= 0 || quiet_turn_is_over(summary.last_ts_ms, now)) {
    summary.status = SessionStatus::Idle;
  } else {
    switch (summary.activity) {
      case TranscriptActivity::None:
      case TranscriptActivity::Interrupted: summary.status = SessionStatus::Idle; break;
      case TranscriptActivity::AssistantText: summary.status = SessionStatus::Awaiting; break;
      default: summary.status = SessionStatus::Active; break;
    }
  }
  summary.agent_says =
      summary.status == SessionStatus::Active ? std::optional<std::string>(summary.running_says) : summary.settled_says;
}

std::optional<std::string> recent_claude_live_id(std::string_view key, int64_t last_event_at, int64_t now) {
  if (key.size() < kClaudeLivePrefix.size() || !key.starts_with(kClaudeLivePrefix)) return std::nullopt;
  if (saturating_sub(now, last_event_at) >= kPlaceholderAdoptMs) return std::nullopt;
  return std::string(key);
}

bool claude_transcript_in_folder(const ClaudeTranscriptSummary& summary, std::string_view folder) {
  auto bare = [](std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  folder = bare(folder);
  if (folder.empty()) return false;
  if (summary.cwd && bare(*summary.cwd) == folder) return true;
  std::string encoded(folder);
  for (char& c : encoded)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
  return !summary.project_folder.empty() && summary.project_folder == encoded;
}

std::optional<Session> adopt_claude_live_placeholder(SessionMap& sessions, int64_t now,
                                                     const ClaudeTranscriptSummary& summary) {
  std::optional<std::string> chosen;
  for (const auto& [key, record] : sessions) {
    if (!recent_claude_live_id(key, record.last_event_at, now)) continue;
    // An older transcript (a session from before this process, or one from another folder) must
    // not take the card over: the process's own transcript would then never find it again. The
    // slack covers the process start time read from a clock adjusted since boot.
    constexpr int64_t kStartSlackMs = 2000;
    if (summary.first_ts_ms + kStartSlackMs < record.created_at) continue;
    if (record.identity.pid_chain.empty()) continue;
    const auto folder = platform::process_table().working_directory(record.identity.pid_chain.front());
    if (!folder || !claude_transcript_in_folder(summary, *folder)) continue;
    if (chosen) return std::nullopt;
    chosen = key;
  }
  if (!chosen) return std::nullopt;
  auto node = sessions.extract(*chosen);
  return std::move(node.mapped());
}

bool merge_claude_transcripts(AppState& state, const std::vector<ClaudeTranscriptSummary>& summaries) {
  const auto dismissed = *state.dismissed_sessions->lock();
  // Sessions with a permission request or question waiting in the bar. The transcript cannot tell
  // an agent waiting for that answer from one at work (its last record is the tool use either
  // way, and may be written after the request came), so it never takes such a session out of
  // "awaiting"; the answer, the relay's hang-up or a running hook event does.
  std::unordered_set<std::string> waiting;
  for (const auto& [request_id, request] : *state.pending_requests->lock())
    if (request.session_id) waiting.insert(*request.session_id);
  auto sessions = state.sessions->lock();
  const int64_t now = now_unix_ms();
  bool changed = false;

  for (const auto& summary : summaries) {
    if (dismissed.contains(summary.session_id)) continue;
    std::optional<Session> existing;
    if (auto found = sessions->find(summary.session_id); found != sessions->end()) existing = found->second;

    std::optional<Session> adopted;
    if (!existing) {
      adopted = adopt_claude_live_placeholder(*sessions, now, summary);
      if (!adopted) continue;
      changed = true;
    }

    std::string title = summary.title;
    std::optional<std::string> you_say = summary.you_say;
    std::optional<std::string> agent_says = summary.agent_says;
    // A hook event newer than the transcript's last record knows better than the transcript: a
    // permission prompt the agent shows in its own terminal leaves the assistant's tool use as
    // the transcript's last record, which reads as still working.
    const bool hook_is_newer = existing && existing->last_event_at > summary.last_ts_ms;
    if (hook_is_newer &&
        (!trim_ws(existing->title).empty() || !blank_text(existing->you_say) || !blank_text(existing->agent_says))) {
      title = existing->title;
      you_say = existing->you_say;
      agent_says = existing->agent_says;
    }
    // The user stopped the turn after the hook path's last sign of work: the turn is over, whatever
    // the hook path set since (nothing it hears of says so).
    const bool stopped = summary.activity == TranscriptActivity::Interrupted &&
                         (!existing || existing->last_running_event_at <= summary.interrupted_at + kInterruptHangUpMs);
    SessionStatus status = hook_is_newer && !stopped ? existing->status : summary.status;
    if (!stopped && existing && existing->status == SessionStatus::Awaiting && waiting.contains(summary.session_id))
      status = SessionStatus::Awaiting;
    if (status == SessionStatus::Idle && !stopped && existing && existing->last_running_event_at > 0 &&
        saturating_sub(now, existing->last_running_event_at) < kRecentRunningMs)
      status = SessionStatus::Active;
    const int64_t last_event_at = existing ? std::max(existing->last_event_at, summary.last_ts_ms) : summary.last_ts_ms;

    if (adopted) {
      Session record = std::move(*adopted);
      record.id = summary.session_id;
      record.created_at = summary.first_ts_ms;
      record.last_event_at = summary.last_ts_ms;
      sessions->insert_or_assign(summary.session_id, std::move(record));
    }
    Session& record = sessions->at(summary.session_id);
    if (record.title == title && record.you_say == you_say && record.agent_says == agent_says &&
        record.status == status && record.last_event_at == last_event_at)
      continue;
    record.title = std::move(title);
    record.agent = agent_info(AgentKind::Claude).display;
    if (trim_ws(record.terminal).empty() || record.terminal == "Claude Code session") record.terminal = "Claude CLI";
    record.you_say = std::move(you_say);
    record.agent_says = std::move(agent_says);
    record.status = status;
    record.created_at = std::min(record.created_at, summary.first_ts_ms);
    record.last_event_at = last_event_at;
    if (record.status == SessionStatus::Active) record.last_running_event_at = now;
    record.last_event_seq = next_event_seq();
    changed = true;
  }
  return changed;
}

ClaudeTranscriptScanner::ClaudeTranscriptScanner(std::shared_ptr<AppState> state, EventEmitter& emitter)
    : state_(std::move(state)), emitter_(emitter) {}

bool ClaudeTranscriptScanner::run_pass() {
  std::vector<ClaudeTranscriptSummary> summaries;
  const std::filesystem::path profile = user_profile_dir();
  if (!profile.empty()) {
    auto listing = recent_jsonl_files(profile / ".claude" / "projects", 8, "failed to read Claude projects dir");
    if (!listing) {
      MK_DEBUG(kLogTarget, "failed to load Claude transcripts", log::display("error", listing.error()));
      return false;
    }
    if (*listing) {
      cache_.prune(**listing);
      const int64_t now = now_unix_ms();
      for (const auto& file : **listing)
        if (auto summary = cache_.summary_for(file, "failed to parse Claude transcript")) {
          // A cached summary's status is as old as its read: derive it again for this pass.
          derive_claude_transcript_status(*summary, now);
          summaries.push_back(std::move(*summary));
        }
    }
  }
  const bool changed = merge_claude_transcripts(*state_, summaries);
  if (changed) {
    MK_INFO(kLogTarget, "Claude transcript sessions refreshed");
    emit_sessions_update(emitter_, *state_);
  }
  return changed;
}

}  // namespace mewlark::discovery
