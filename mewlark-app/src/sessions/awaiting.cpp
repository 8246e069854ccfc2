#include "mewlark/app/sessions/awaiting.h"

#include <nlohmann/json.hpp>

#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/sessions/terminal_identity.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"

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

// What a mark takes from its request besides the session id, agent and reply.
struct RequestMarks {
  std::vector<uint32_t> chain;
  std::optional<std::string> permission_mode;
  std::optional<std::string> console_title;
};

RequestMarks marks_of(const Json& request) {
  return {pid_chain_of(request), permission_mode_of(request), console_title_of(request)};
}

// Steps shared by both marks, from the sequence number on. `context` holds the relay's context
// members that stamp the terminal identity.
void mark_awaiting(AppState& state, RequestMarks marks, const Json& context, const std::string& id,
                   const std::string& agent, std::string reply, int64_t now) {
  const ChainHost chain_host = find_chain_host(state, id, marks.chain);
  const uint64_t seq = next_event_seq();
  auto sessions = state.sessions->lock();
  auto found = sessions->find(id);
  if (found == sessions->end())
    found = sessions->emplace(id, new_hook_session(id, agent, platform::reported_terminal_label(""), "", now)).first;
  Session& record = found->second;
  record.agent = agent;
  if (marks.permission_mode) record.permission_mode = std::move(marks.permission_mode);
  record.reply = std::move(reply);
  record.status = "awaiting";
  record.last_event_seq = seq;
  record.last_event_at = record.last_running_event_at = now;
  if (!marks.chain.empty()) record.identity.pid_chain = std::move(marks.chain);
  if (marks.console_title) record.identity.console_title = std::move(marks.console_title);
  stamp_terminal_identity(record, context, chain_host, false);
}

std::string permission_reply(const std::string* tool, const std::string* target) {
  std::string reply = tool ? *tool : "Tool";
  if (target && !target->empty()) reply += " " + *target;
  else reply += "\xE2\x80\xA6";
  return reply;
}

}  // namespace

void mark_session_awaiting_question(AppState& state, const Json& question) {
  const int64_t now = now_unix_ms();
  const std::string id = id_of(question, now);
  const std::string* text = json_text(question, "question");
  mark_awaiting(state, marks_of(question), question, id, agent_of(question),
                text ? first_line_truncated(*text, 200) : "Question", now);
}

void mark_session_awaiting_permission(AppState& state, const Json& request) {
  const int64_t now = now_unix_ms();
  const std::string id = id_of(request, now);
  const std::string agent = agent_of(request);
  if (is_codex_event(agent, id, request)) state.codex_stop_times->lock()->erase(id);
  mark_awaiting(state, marks_of(request), request, id, agent,
                permission_reply(json_text(request, "tool"), json_text(request, "target")), now);
}

void mark_session_awaiting_permission(AppState& state, const agents::PermissionRequest& request) {
  // The same marks as from the request's JSON form, read from the record itself: that form
  // always holds the session id, agent, tool, target and context members, and no source.
  const int64_t now = now_unix_ms();
  const std::string& id = request.session_id;
  const std::string* no_source = nullptr;
  if (is_codex_event(request.agent, id, no_source)) state.codex_stop_times->lock()->erase(id);
  const agents::RequestContext& context = request.context;
  RequestMarks marks{pid_chain_values(context.pid_chain), std::nullopt, std::nullopt};
  if (request.permission_mode.is_string())
    if (std::string_view mode = trim_ws(request.permission_mode.get_ref<const std::string&>()); !mode.empty())
      marks.permission_mode = std::string(mode);
  if (context.console_title.is_string()) marks.console_title = context.console_title.get<std::string>();
  // Most relays send none of these: their null members are then one shared object.
  static const Json kNoHandles{
      {"mewlark_wt_pid", nullptr}, {"mewlark_wt_hwnd", nullptr}, {"mewlark_console_hwnd", nullptr}};
  const bool no_handles = context.wt_pid.is_null() && context.wt_hwnd.is_null() && context.console_hwnd.is_null();
  const Json stamped = no_handles ? Json() : Json{{"mewlark_wt_pid", context.wt_pid},
                                                  {"mewlark_wt_hwnd", context.wt_hwnd},
                                                  {"mewlark_console_hwnd", context.console_hwnd}};
  mark_awaiting(state, std::move(marks), no_handles ? kNoHandles : stamped, id, request.agent,
                permission_reply(&request.tool, &request.target), now);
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
