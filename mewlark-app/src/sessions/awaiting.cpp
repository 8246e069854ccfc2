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

// What a mark records on the session besides the agent's line.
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
void mark_awaiting(AppState& state, Mark mark, std::string agent_says, int64_t now) {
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
  record.agent_says = std::move(agent_says);
  record.status = SessionStatus::Awaiting;
  record.last_event_seq = seq;
  record.last_event_at = record.last_running_event_at = now;
  stamp_terminal_identity(record, mark.context, chain_host, false);
}

// The card's line while a question waits: its first line.
std::string awaiting_question_says(const std::string* question) {
  return question ? first_line_truncated(*question, 200) : "Question";
}

// The card's line while a permission request waits: the tool and its target.
std::string awaiting_permission_says(const std::string& tool, const std::string& target) {
  std::string says = tool;
  if (!target.empty()) says += " " + target;
  else says += "\xE2\x80\xA6";
  return says;
}

// A Codex session that asks for permission is no longer a stopped one.
void end_codex_stop(AppState& state, const Mark& mark) {
  if (is_agent_event(AgentKind::Codex, mark.agent, mark.id, nullptr)) state.codex_stop_times->lock()->erase(mark.id);
}

}  // namespace

void mark_session_awaiting_question(AppState& state, const agents::QuestionRequest& question) {
  const std::string* text = question.questions.empty() ? nullptr : &question.first().question;
  mark_awaiting(state, mark_of(question.session_id, question.agent, question.marks), awaiting_question_says(text),
                now_unix_ms());
}

void mark_session_awaiting_permission(AppState& state, const agents::PermissionRequest& request) {
  Mark mark = mark_of(request.session_id, request.agent, request.marks);
  end_codex_stop(state, mark);  // a record names no source: its agent or id tells
  mark_awaiting(state, std::move(mark), awaiting_permission_says(request.tool, request.target), now_unix_ms());
}

bool resume_awaiting_session(AppState& state, std::string_view session_id) {
  const int64_t now = now_unix_ms();
  const uint64_t seq = next_event_seq();
  auto sessions = state.sessions->lock();
  auto found = sessions->find(std::string(session_id));
  if (found == sessions->end() || found->second.status != SessionStatus::Awaiting) return false;
  Session& record = found->second;
  record.status = SessionStatus::Active;
  record.agent_says.reset();
  record.last_event_seq = seq;
  record.last_event_at = record.last_running_event_at = now;
  return true;
}

}  // namespace mewlark
