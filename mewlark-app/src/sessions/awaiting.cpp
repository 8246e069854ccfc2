// The awaiting mark: a pending request's session shows "awaiting" with what it waits for, and its
// terminal identity takes what the request's relay context says.

#include "mewlark/app/sessions/awaiting.h"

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

// What a mark records on the session besides its reply.
struct Mark {
  std::string id;
  std::string agent;
  std::optional<std::string> permission_mode;
  // The relay's context the request carries: its pid chain and console title are stored, the rest
  // stamps the terminal identity.
  terminal::TerminalContext context;
};

Mark mark_of(const std::string& id, const std::string& agent, const agents::RequestMarks& marks) {
  return {id, agent, marks.permission_mode, marks.terminal};
}

// Steps shared by both marks, from the sequence number on.
void mark_awaiting(AppState& state, Mark mark, std::string reply, int64_t now) {
  const ChainHost chain_host = find_chain_host(state, mark.id, mark.context);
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
  stamp_terminal_identity(record, mark.context, chain_host, false);
}

std::string question_reply(const std::string* question) {
  return question ? first_line_truncated(*question, 200) : "Question";
}

std::string permission_reply(const std::string& tool, const std::string& target) {
  std::string reply = tool;
  if (!target.empty()) reply += " " + target;
  else reply += "\xE2\x80\xA6";
  return reply;
}

// A Codex session that asks for permission is no longer a stopped one.
void end_codex_stop(AppState& state, const Mark& mark) {
  if (is_agent_event(AgentKind::Codex, mark.agent, mark.id, nullptr)) state.codex_stop_times->lock()->erase(mark.id);
}

}  // namespace

void mark_session_awaiting_question(AppState& state, const agents::QuestionRequest& question) {
  const std::string* text = question.questions.empty() ? nullptr : &question.first().question;
  mark_awaiting(state, mark_of(question.session_id, question.agent, question.marks), question_reply(text),
                now_unix_ms());
}

void mark_session_awaiting_permission(AppState& state, const agents::PermissionRequest& request) {
  Mark mark = mark_of(request.session_id, request.agent, request.marks);
  end_codex_stop(state, mark);  // a record names no source: its agent or id tells
  mark_awaiting(state, std::move(mark), permission_reply(request.tool, request.target), now_unix_ms());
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

}  // namespace mewlark
