#include "mewlark/app/sessions/awaiting.h"

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/sessions/terminal_identity.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/text.h"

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

// Steps shared by both marks, from the sequence number on.
void mark_awaiting(AppState& state, const Json& request, const std::string& id,
                   const std::string& agent, std::string reply, int64_t now) {
  std::vector<uint32_t> chain = pid_chain_of(request);
  const uint64_t seq = next_event_seq();
  auto sessions = state.sessions->lock();
  auto found = sessions->find(id);
  if (found == sessions->end())
    found = sessions->emplace(id, new_hook_session(id, agent, "Windows Terminal", "", now)).first;
  Session& record = found->second;
  record.agent = agent;
  if (auto mode = permission_mode_of(request)) record.permission_mode = std::move(mode);
  record.reply = std::move(reply);
  record.status = "awaiting";
  record.last_event_seq = seq;
  record.last_event_at = record.last_running_event_at = now;
  if (!chain.empty()) record.identity.pid_chain = std::move(chain);
  if (auto title = console_title_of(request)) record.identity.console_title = std::move(title);
  stamp_terminal_identity(record, request);
}

}  // namespace

void mark_session_awaiting_question(AppState& state, const Json& question) {
  const int64_t now = now_unix_ms();
  const std::string id = id_of(question, now);
  const std::string* text = json_text(question, "question");
  mark_awaiting(state, question, id, agent_of(question),
                text ? first_line_truncated(*text, 200) : "Question", now);
}

void mark_session_awaiting_permission(AppState& state, const Json& request) {
  const int64_t now = now_unix_ms();
  const std::string id = id_of(request, now);
  const std::string agent = agent_of(request);
  if (is_codex_event(agent, id, request)) state.codex_stop_times->lock()->erase(id);
  const std::string* tool = json_text(request, "tool");
  const std::string* target = json_text(request, "target");
  std::string reply = tool ? *tool : "Tool";
  if (target && !target->empty()) reply += " " + *target;
  else reply += "\xE2\x80\xA6";
  mark_awaiting(state, request, id, agent, std::move(reply), now);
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
