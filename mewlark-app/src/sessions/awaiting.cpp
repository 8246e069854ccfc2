#include "mewlark/app/sessions/awaiting.h"

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/sessions/terminal_identity.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/terminal/terminal_context.h"

namespace mewlark {

namespace {

std::string id_of(const Json& object, int64_t now) {
  const std::string* id = json_text(object, "session_id");
  return id ? *id : "anon-" + std::to_string(now);
}

std::string agent_of(const Json& object) {
  const std::string* agent = json_text(object, "agent");
  return agent ? *agent : "Claude";
}

// What a mark records on the session besides its reply.
struct Mark {
  std::string id;
  std::string agent;
  std::optional<std::string> permission_mode;
  // The relay's context the request carries: its pid chain and console title are stored, the rest
  // stamps the terminal identity.
  terminal::TerminalContext context;
};

Mark mark_of_json(const Json& request, int64_t now) {
  std::optional<std::string> mode;
  if (const std::string* text = text_or_alternate(request, "permission_mode", "permissionMode"))
    if (std::string_view trimmed = trim_ws(*text); !trimmed.empty()) mode = std::string(trimmed);
  return {id_of(request, now), agent_of(request), std::move(mode), terminal::read_terminal_context(request)};
}

Mark mark_of(const std::string& id, const std::string& agent, const agents::RequestMarks& marks) {
  return {id, agent, marks.permission_mode, marks.terminal};
}

// Steps shared by both marks, from the sequence number on.
void mark_awaiting(AppState& state, Mark mark, std::string reply, int64_t now) {
  const ChainHost chain_host = find_chain_host(state, mark.id, mark.context.pid_chain);
  const uint64_t seq = next_event_seq();
  auto sessions = state.sessions->lock();
  auto found = sessions->find(mark.id);
  if (found == sessions->end()) {
    Session fresh = new_hook_session(mark.id, mark.agent, platform::reported_terminal_label(""), "", now, true);
    found = sessions->emplace(mark.id, std::move(fresh)).first;
  }
  Session& record = found->second;
  record.agent = mark.agent;
  if (mark.permission_mode) record.permission_mode = std::move(mark.permission_mode);
  record.reply = std::move(reply);
  record.status = "awaiting";
  record.last_event_seq = seq;
  record.last_event_at = record.last_running_event_at = now;
  if (!mark.context.pid_chain.empty()) record.identity.pid_chain = mark.context.pid_chain;
  if (mark.context.console_title) record.identity.console_title = mark.context.console_title;
  stamp_terminal_identity(record, mark.context, chain_host, false);
}

std::string question_reply(const std::string* question) {
  return question ? first_line_truncated(*question, 200) : "Question";
}

std::string permission_reply(const std::string* tool, const std::string* target) {
  std::string reply = tool ? *tool : "Tool";
  if (target && !target->empty()) reply += " " + *target;
  else reply += "\xE2\x80\xA6";
  return reply;
}

// A Codex session that asks for permission is no longer a stopped one.
void end_codex_stop(AppState& state, const Mark& mark, const std::string* source) {
  if (is_codex_event(mark.agent, mark.id, source)) state.codex_stop_times->lock()->erase(mark.id);
}

}  // namespace

void mark_session_awaiting_question(AppState& state, const Json& question) {
  const int64_t now = now_unix_ms();
  mark_awaiting(state, mark_of_json(question, now), question_reply(json_text(question, "question")), now);
}

void mark_session_awaiting_question(AppState& state, const agents::QuestionRequest& question) {
  const std::string* text = question.questions.empty() ? nullptr : &question.first().question;
  mark_awaiting(state, mark_of(question.session_id, question.agent, question.marks), question_reply(text),
                now_unix_ms());
}

void mark_session_awaiting_permission(AppState& state, const Json& request) {
  const int64_t now = now_unix_ms();
  Mark mark = mark_of_json(request, now);
  end_codex_stop(state, mark, json_text(request, "source"));
  mark_awaiting(state, std::move(mark), permission_reply(json_text(request, "tool"), json_text(request, "target")),
                now);
}

void mark_session_awaiting_permission(AppState& state, const agents::PermissionRequest& request) {
  Mark mark = mark_of(request.session_id, request.agent, request.marks);
  end_codex_stop(state, mark, nullptr);  // a record names no source
  mark_awaiting(state, std::move(mark), permission_reply(&request.tool, &request.target), now_unix_ms());
}

bool resume_awaiting_session(AppState& state, std::string_view session_id) {
  const int64_t now = now_unix_ms();
  const uint64_t seq = next_event_seq();
  auto sessions = state.sessions->lock();
  auto found = sessions->find(std::string(session_id));
  if (found == sessions->end() || found->second.status != "awaiting") return false;
  Session& record = found->second;
  record.status = "active";
  record.reply.reset();
  record.last_event_seq = seq;
  record.last_event_at = record.last_running_event_at = now;
  return true;
}

std::string_view strip_session_id_prefix(std::string_view session_id) {
  for (std::string_view prefix : {std::string_view("codex:"), std::string_view("aider-live:")}) {
    if (session_id.starts_with(prefix)) return session_id.substr(prefix.size());
  }
  return session_id;
}

namespace {

std::string stamp_with_tag(std::string_view tag, std::string_view session_id) {
  return "[" + std::string(tag) + "-" + std::string(first_chars(strip_session_id_prefix(session_id), 8)) + "]";
}

}  // namespace

std::string title_stamp_for_session(std::string_view session_id) {
  return stamp_with_tag("mk", session_id);
}

std::pair<std::string, std::string> session_title_stamps(std::string_view session_id) {
  return {stamp_with_tag("mk", session_id), stamp_with_tag("tn", session_id)};
}

}  // namespace mewlark
