/*
 * Applies one agent hook event to the session store, creating the session if its id is new.
 * apply_hook_event first works out what needs no lock, including the transcript search for a
 * notification, then takes the Codex stop-times lock if needed and the session lock after it.
 * Under those locks the steps run in a fixed order in which later ones may overwrite the agent's
 * line or status set by earlier ones, with the Cursor and Gemini functions called in between.
 * Terminal identity and the event's sequence number come last.
 */
#include "mewlark/app/sessions/hook_events.h"

#include <array>

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/sessions/terminal_identity.h"
#include "mewlark/base/account.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"

namespace mewlark {

namespace {

// Events that show an agent at work. They decide a new session's first status, move
// last_running_event_at and cancel a recorded Codex stop. The size must match the list: a larger
// one would leave empty names at the end, and an event without a name would then count as running.
constexpr std::array<std::string_view, 19> kRunningEvents = {
    "UserPromptSubmit", "PreToolUse",          "PostToolUse",         "PreCompact",
    "BeforeAgent",      "BeforeTool",          "AfterTool",           "PreCompress",
    "beforeSubmitPrompt", "postToolUse",       "beforeShellExecution",
    "afterShellExecution", "beforeMCPExecution", "afterMCPExecution", "beforeReadFile",
    "afterFileEdit",    "afterAgentThought",   "BeforeAgentRun",      "OnAgentTool",
};

std::string text_or(const agents::HookMember& member, std::string_view fallback) {
  return member.text() ? *member.text() : std::string(fallback);
}

// PreToolUse normally adds the item and PostToolUse finds it again by id to close it. A
// PostToolUse whose start was not seen adds an item that is already finished.
void apply_subagent_step(const agents::HookEvent& line, std::string_view event, Session& record, int64_t now) {
  if (!line.subagent) return;
  const agents::SubagentCall& call = *line.subagent;
  std::string status = event == "PreToolUse" ? "in_progress" : line.tool_failed ? "failed" : "completed";

  std::string id;
  if (const std::string* tool_use_id = line.tool_use_id.text()) {
    id = *tool_use_id;
  } else {
    const std::string* session_id = line.session_id.text();
    const std::string* tool_name = line.tool_name.text();
    // Built only from values that describe the call, not from the event name or the time, so that
    // the start and the end of one call yield the same id. Two calls alike in all five parts
    // therefore share one item.
    id = subagent_fallback_id({session_id ? *session_id : "", tool_name ? *tool_name : "", call.title,
                               call.kind.value_or(""), call.prompt.value_or("")});
  }

  for (SubagentItem& item : record.subagents) {
    if (item.id != id) continue;
    item.title = call.title;
    item.kind = call.kind;
    item.status = std::move(status);
    item.last_event_at = now;
    return;
  }
  record.subagents.push_back(SubagentItem{std::move(id), call.title, call.kind, std::move(status), now});
}

// The trigger "auto" with the suffix " complete" gives "Auto compact complete". The title takes
// the bare label, and only if it was blank.
void apply_compaction_label(const agents::HookEvent& event, Session& record, std::string_view suffix) {
  std::string label = compact_prompt_text(event.trigger.text());
  if (trim_ws(record.title).empty()) record.title = label;
  record.agent_says = label + std::string(suffix);
}

}  // namespace

// The match is exact and case counts: "PostToolUse" and "postToolUse" are separate entries, from
// different agents.
bool is_running_event(std::string_view event) {
  for (std::string_view name : kRunningEvents)
    if (name == event) return true;
  return false;
}

// Walks from the newest line to older ones and returns the first assistant text it meets, within
// kTranscriptSearchLines lines.
std::optional<std::string> search_transcript_text(std::string_view transcript) {
  size_t examined = 0;
  for (std::string_view line : lines_backward(transcript, LineEnds::TrailingCr)) {
    if (examined++ == kTranscriptSearchLines) break;
    auto record = parse_json(line);
    // A line that does not parse ends the search without a text, rather than letting an older
    // answer pass for the latest.
    if (!record) return std::nullopt;
    if (const std::string* type = json_text(*record, "type")) {
      // Anything older than the user's line belongs to an earlier exchange and must not be shown
      // as the current answer.
      if (*type == "user") return std::nullopt;
      if (*type == "assistant") {
        // An assistant record without text, such as one holding only a tool call, is passed over
        // and the search goes on.
        if (auto text = message_content_text(*record)) return text;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> transcript_agent_says(const std::filesystem::path& path) {
  // A regular file only, never through a link, and only its end: whole lines of the last window.
  auto tail = read_regular_tail_lines(path, kTranscriptTailBytes);
  // Nothing readable counts the same as nothing found; the caller then falls back to the event's
  // own message.
  if (!tail || tail->empty()) return std::nullopt;
  // A line a crash left half written is passed over, not the rest of the transcript.
  return search_transcript_text(without_invalid_utf8_lines(*tail));
}

Session new_hook_session(std::string id, std::string agent, std::string terminal, std::string title,
                         int64_t now, bool running) {
  Session s;
  s.id = std::move(id);
  s.user = account_display_name();
  s.title = std::move(title);
  s.agent = std::move(agent);
  s.terminal = std::move(terminal);
  s.status = running ? SessionStatus::Active : SessionStatus::Idle;
  s.created_at = s.last_event_at = now;
  // 0 stands for a session that has not had a running event yet.
  s.last_running_event_at = running ? now : 0;
  return s;
}

void apply_hook_event(AppState& state, const agents::HookEvent& line) {
  // Values worked out before any lock.
  const int64_t now = now_unix_ms();
  const std::string* session_id = line.session_id.text();
  // An event without a session id gets one from the clock, such as "anon-1700000000000", so a
  // later one in another millisecond opens a session of its own.
  const std::string id = session_id ? *session_id : "anon-" + std::to_string(now);
  const std::string agent = text_or(line.agent, agent_info(kDefaultAgent).display);
  const std::string event = text_or(line.hook_event_name, "");
  const std::string* prompt = line.prompt.text();
  const std::optional<std::string> title_candidate =
      prompt ? std::optional<std::string>(first_line_truncated(*prompt, 80)) : std::nullopt;
  const std::string terminal = platform::reported_terminal_label(text_or(line.terminal, ""));
  const bool codex = is_agent_event(AgentKind::Codex, agent, id, line.source.text());
  const bool cursor = is_agent_event(AgentKind::Cursor, agent, id, line.source.text());
  const bool gemini = is_agent_event(AgentKind::Gemini, agent, id, line.source.text());
  const bool running = is_running_event(event);
  const ChainHost chain_host = find_chain_host(state, id, line.context);

  // The transcript is read here, outside every lock, so a slow or large file never holds up
  // other writers of the session store.
  std::optional<std::string> notification_text;
  if (event == "Notification") {
    if (const std::string* path = line.transcript_path.text())
      notification_text = transcript_agent_says(*path);
  }

  // Declared ahead of the session guard and held until the function ends, so the stop time and the
  // session change together. Code that holds both locks must take them in this order, or two
  // threads can block each other.
  std::optional<Locked<std::unordered_map<std::string, int64_t>>::Guard> stop_times;
  if (codex && (running || event == "Stop")) {
    stop_times.emplace(state.codex_stop_times->lock());
    // Work after a stop cancels it; otherwise the event is Stop and its time is recorded.
    if (running) (*stop_times)->erase(id);
    else (**stop_times)[id] = now;
  }

  auto sessions = state.sessions->lock();
  auto found = sessions->find(id);
  const bool existed = found != sessions->end();
  if (!existed)
    found = sessions->emplace(id, new_hook_session(id, agent, terminal, title_candidate.value_or(""), now, running))
                .first;
  Session& record = found->second;

  // Each event with a prompt renames the session; one without leaves the title as it is.
  if (title_candidate) record.title = *title_candidate;
  if (event == "UserPromptSubmit") {
    if (prompt) {
      record.you_say = first_line_truncated(*prompt, 200);
      record.agent_says.reset();
    }
    record.status = SessionStatus::Active;
    // Tasks and subagents belong to the previous prompt, so they go even when this event carries
    // no prompt text.
    record.tasks.clear();
    record.subagents.clear();
  }
  if (event == "PreCompact") {
    apply_compaction_label(line, record, " running\xE2\x80\xA6");
    record.status = SessionStatus::Active;
  }
  if (event == "PostCompact") {
    apply_compaction_label(line, record, " complete");
    // PostCompact is not a running event, so the session goes to Awaiting without moving
    // last_running_event_at.
    record.status = SessionStatus::Awaiting;
  }
  // Names are compared with their case, so Cursor's "stop" and "postToolUse" are handled in there
  // and pass by the "Stop" and "PostToolUse" steps below.
  if (cursor) apply_cursor_event_line(line, record);
  if (gemini) apply_gemini_event_line(line, record);

  const std::string* tool_name = line.tool_name.text();
  if (event == "PostToolUse" && tool_name && *tool_name == "TodoWrite") {
    if (line.todos) record.tasks = *line.todos;
  }
  if (is_subagent_tool_event(tool_name, line.hook_event_name.text())) apply_subagent_step(line, event, record, now);
  record.agent = agent;
  record.terminal = terminal;
  if (auto mode = permission_mode_of(line)) record.permission_mode = std::move(mode);
  if (running) record.last_running_event_at = now;
  if (event == "PostToolUse" && tool_name) {
    record.agent_says = *tool_name + " \xE2\x9C\x93";
    // The user has answered the question, so the wait is over. Other tools leave the status alone.
    if (*tool_name == "AskUserQuestion") record.status = SessionStatus::Active;
  }
  if (event == "Stop") {
    const std::string* last = line.last_assistant_message.text();
    // Codex goes idle on Stop even with a closing message, which is still shown; other agents go
    // to Awaiting if they left one. Without a message the line is cleared for all of them.
    if (!codex && last) {
      record.agent_says = first_line_truncated(*last, 200);
      record.status = SessionStatus::Awaiting;
    } else {
      record.agent_says = codex && last ? std::optional<std::string>(first_line_truncated(*last, 200))
                                        : std::nullopt;
      record.status = SessionStatus::Idle;
    }
  }
  if (event == "Notification") {
    record.status = SessionStatus::Awaiting;
    // The transcript's answer is preferred to the notification's message; with neither, the old
    // line is cleared rather than left to look current.
    if (notification_text) {
      record.agent_says = first_line_truncated(*notification_text, 200);
    } else if (const std::string* text = line.message.text()) {
      record.agent_says = first_line_truncated(*text, 200);
    } else {
      record.agent_says.reset();
    }
  }
  stamp_terminal_identity(record, line.context, chain_host, true);

  const std::string* notification_type = line.notification_type.text();
  const bool idle_prompt = event == "Notification" && notification_type && *notification_type == "idle_prompt";
  // An idle reminder is no new activity, so an existing session keeps its sequence number and
  // time. A session this very event created still needs both.
  if (!(idle_prompt && existed)) {
    record.last_event_seq = next_event_seq();
    record.last_event_at = now;
  }
  // The session lock is released before the stop-times lock (reverse order of taking).
}

}  // namespace mewlark
