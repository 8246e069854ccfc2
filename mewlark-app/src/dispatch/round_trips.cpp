#include "mewlark/app/dispatch/round_trips.h"

#include <fmt/format.h>

#include "answer_wait.h"
#include "mewlark/app/dispatch/question_answers.h"
#include "mewlark/app/sessions/awaiting.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/storage/storage.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::hooks";

using dispatch_detail::reason_text;
using dispatch_detail::WaitEnd;

std::string join_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += log::quote(items[i]);
  }
  return out + "]";
}

std::vector<std::string> object_keys(const Json& value) {
  std::vector<std::string> keys;
  if (value.is_object())
    for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

// The request waits for the user on behalf of its session (when it names one).
void start_waiting(AppState& state, const std::string& request_id, const std::optional<std::string>& session_id) {
  if (session_id) state.waiting_sessions->lock()->insert_or_assign(request_id, *session_id);
}

// The request waits no more; its session leaves the awaiting state unless another of its
// requests still waits.
void stop_waiting_and_resume(AppHandle& app, AppState& state, const std::string& request_id,
                             const std::optional<std::string>& session_id) {
  bool other_waits = false;
  {
    auto waiting = state.waiting_sessions->lock();
    waiting->erase(request_id);
    if (session_id) {
      for (const auto& [id, session] : *waiting) other_waits = other_waits || session == *session_id;
    }
  }
  if (session_id && !other_waits && resume_awaiting_session(state, *session_id))
    emit_sessions_update(app.events, state);
}

void remove_pending_permission(AppState& state, const std::string& request_id) {
  state.pending_permissions->lock()->erase(request_id);
  state.pending_permission_tools->lock()->erase(request_id);
}

void log_closing_answer(std::string_view request_id) {
  MK_DEBUG(kLogTarget, "application closing; blocking request answered without decision",
           log::text("request_id", request_id));
}

}  // namespace

Json question_for_page(const agents::QuestionRequest& question, std::string_view answer_transport) {
  Json page_copy = agents::to_json(question);
  page_copy[record_keys::question_request::answer_transport] = answer_transport;
  return page_copy;
}

Json request_timeout_payload(std::string_view request_id, std::string_view reason,
                             const std::optional<std::string>& session_id) {
  namespace key = record_keys::timeout_payload;
  Json payload = {{key::request_id, request_id}, {key::reason, reason}};
  if (session_id) payload[key::session_id] = *session_id;
  return payload;
}

Json question_clear_payload(const std::optional<std::string>& request_id, const std::optional<std::string>& session_id) {
  namespace key = record_keys::question_clear_event;
  Json payload = Json::object();
  if (request_id) payload[key::request_id] = *request_id;
  if (session_id) payload[key::session_id] = *session_id;
  return payload;
}

// ---- permissions --------------------------------------------------------------------------------

asio::awaitable<PermissionEnd> handle_permission_request(std::shared_ptr<AppHandle> app,
                                                               std::shared_ptr<AppState> state,
                                                               agents::PermissionRequest request,
                                                               std::string request_id,
                                                               ipc::DisconnectSignal signal) {
  auto [sender, receiver] = make_oneshot<bool>();
  {
    auto pending = state->pending_permissions->lock();
    if (state->closing.load()) {
      log_closing_answer(request_id);
      co_return PermissionEnd::NoDecision;
    }
    // A request that gets no card is answered at once: its agent then asks in its own terminal
    // instead of waiting for the relay's deadline with nothing on screen to answer.
    if (pending->size() >= kPendingCap) {
      MK_WARN(kLogTarget, "rejecting permission_request — pending cap reached, helper falls back",
              log::text("request_id", request_id), log::number("pending", pending->size()),
              log::number("cap", kPendingCap));
      co_return PermissionEnd::NoDecision;
    }
    if (pending->contains(request_id)) {
      MK_WARN(kLogTarget, "rejecting duplicate permission_request — id collision, helper falls back",
              log::text("request_id", request_id));
      co_return PermissionEnd::NoDecision;
    }
    pending->emplace(request_id, std::move(sender));
  }
  state->pending_permission_tools->lock()->insert_or_assign(request_id, request.tool);
  const std::optional<std::string> session_id = request.session_id;
  start_waiting(*state, request_id, session_id);
  // Only a request that holds a card marks its session as waiting for the user.
  mark_session_awaiting_permission(*state, request);
  emit_sessions_update(app->events, *state);

  surface_attention_panel(*app, "permission");
  if (auto sent = app->events.emit_standing(events::kPermissionRequest, request_id,
                                              to_json_compact(agents::to_json(request)));
      !sent) {
    MK_WARN(kLogTarget, "failed to emit permission-request event", log::display("error", sent.error()));
    app->events.withdraw_standing(request_id);
    remove_pending_permission(*state, request_id);
    stop_waiting_and_resume(*app, *state, request_id, session_id);
    co_return PermissionEnd::NoDecision;
  }

  MK_DEBUG(kLogTarget, "permission request waiting for the user", log::text("request_id", request_id));
  auto outcome = co_await dispatch_detail::wait_for_answer(receiver, signal, app->answer_deadline);
  app->events.withdraw_standing(request_id);
  remove_pending_permission(*state, request_id);

  if (outcome.end != WaitEnd::Answered) {
    const std::string_view reason = reason_text(outcome.end);
    MK_WARN(kLogTarget, "permission did not resolve", log::text("request_id", request_id),
            log::text("reason", reason));
    // Nothing is left to answer: the session no longer waits for the user (a decided request
    // leaves that to the agent's next event).
    stop_waiting_and_resume(*app, *state, request_id, session_id);
    (void)app->events.emit(events::kPermissionTimeout, to_json_compact(request_timeout_payload(request_id, reason)));
    // Withdrawn because the application is ending: the helper is told at once.
    if (outcome.end == WaitEnd::SenderDropped && state->closing.load()) co_return PermissionEnd::NoDecision;
    // The card's time is up before the relay's own wait ends, so the helper learns it now.
    if (outcome.end == WaitEnd::Timeout) co_return PermissionEnd::NoDecision;
    co_return PermissionEnd::NoReply;
  }
  state->waiting_sessions->lock()->erase(request_id);
  const bool allow = *outcome.value;
  MK_INFO(kLogTarget, "permission decided by user", log::text("request_id", request_id),
          log::boolean("allow", allow));
  co_return allow ? PermissionEnd::Allow : PermissionEnd::Deny;
}

std::expected<void, std::string> respond_to_permission(AppState& state, const PermissionAnswer& answer) {
  std::optional<OneShotSender<bool>> entry;
  {
    auto pending = state.pending_permissions->lock();
    if (auto it = pending->find(answer.request_id); it != pending->end()) {
      entry.emplace(std::move(it->second));
      pending->erase(it);
    }
  }
  std::optional<std::string> request_tool;
  {
    auto tools = state.pending_permission_tools->lock();
    if (auto it = tools->find(answer.request_id); it != tools->end()) {
      if (entry) request_tool = it->second;
      tools->erase(it);
    }
  }
  if (!entry) return std::unexpected(fmt::format("no pending permission request: {}", answer.request_id));

  // The grant names the tool of the request being answered, never a name the page sends, and
  // is made only while that request is still waiting.
  if (answer.allow && answer.remember && answer.tool && request_tool && !request_tool->empty() &&
      entry->receiver_alive()) {
    const std::string& tool = *request_tool;
    state.always_allow_tools->lock()->insert(tool);
    if (state.storage) {
      auto written = state.storage->with_connection(
          [&](storage::Connection& db) -> std::expected<void, storage::SqliteError> {
            auto stmt = db.prepare(
                "INSERT INTO permission_grants (session_id, tool, target_pattern, granted_at) "
                "VALUES (?1, ?2, '*', ?3) "
                "ON CONFLICT(session_id, tool, target_pattern) DO UPDATE SET granted_at = excluded.granted_at");
            if (!stmt) return std::unexpected(stmt.error());
            if (auto r = stmt->bind_text(1, "*"); !r) return r;
            if (auto r = stmt->bind_text(2, tool); !r) return r;
            if (auto r = stmt->bind_i64(3, now_unix_ms()); !r) return r;
            return stmt->run();
          });
      if (!written)
        MK_WARN(kLogTarget, "failed to persist grant", log::display("error", StorageError::sqlite(written.error()).text()),
                log::text("grant", tool));
    }
    MK_INFO(kLogTarget, "always-allow granted globally for this tool", log::text("tool", tool));
  }

  if (!entry->send(answer.allow)) return std::unexpected(std::string("permission receiver dropped before response"));
  return {};
}

std::expected<uint64_t, std::string> revoke_all_grants(AppState& state) {
  state.always_allow_tools->lock()->clear();
  uint64_t deleted = 0;
  if (state.storage) {
    auto result = state.storage->with_connection(
        [&](storage::Connection& db) -> std::expected<uint64_t, storage::SqliteError> {
          auto stmt = db.prepare("DELETE FROM permission_grants");
          if (!stmt) return std::unexpected(stmt.error());
          if (auto r = stmt->run(); !r) return std::unexpected(r.error());
          return static_cast<uint64_t>(db.changes());
        });
    if (!result) return std::unexpected(StorageError::sqlite(result.error()).text());
    deleted = *result;
  }
  MK_INFO(kLogTarget, "always-allow grants revoked by user", log::number("deleted", deleted));
  return deleted;
}

// ---- questions ----------------------------------------------------------------------------------

Json allow_reply(std::string_view request_id) {
  return Json{{"type", "permission_response"}, {"request_id", request_id}, {"allow", true}};
}

Json no_decision_reply(std::string_view request_id) {
  return Json{{"type", "permission_response"}, {"request_id", request_id}};
}

PendingAnswered answer_pending_requests_no_decision(AppState& state) {
  // Set before the maps are emptied: a round trip that inserts after the emptying sees it under
  // the same lock and answers at once instead of waiting.
  state.closing.store(true);
  PendingPermissions permissions;
  PendingQuestions questions;
  permissions.swap(*state.pending_permissions->lock());
  state.pending_permission_tools->lock()->clear();
  questions.swap(*state.pending_questions->lock());
  const PendingAnswered answered{permissions.size(), questions.size()};
  // Dropping the senders wakes the waiting round trips ("sender-dropped").
  permissions.clear();
  questions.clear();
  return answered;
}

Json question_fallback_reply(std::string_view request_id, const agents::QuestionRequest& question) {
  if (question.hook_event_name == "Elicitation") {
    Json output = {{"hookSpecificOutput", {{"hookEventName", "Elicitation"}, {"action", "cancel"}}}};
    return Json{{"type", "hook_output"}, {"request_id", request_id}, {"hook_output", std::move(output)}};
  }
  return allow_reply(request_id);
}

asio::awaitable<std::optional<Json>> handle_question_request(std::shared_ptr<AppHandle> app,
                                                             std::shared_ptr<AppState> state,
                                                             agents::QuestionRequest question,
                                                             std::string request_id,
                                                             ipc::DisconnectSignal signal) {
  auto [sender, receiver] = make_oneshot<QuestionAnswerValue>();
  {
    auto pending = state->pending_questions->lock();
    if (state->closing.load()) {
      log_closing_answer(request_id);
      co_return no_decision_reply(request_id);
    }
    if (pending->size() >= kPendingCap) {
      MK_WARN(kLogTarget, "rejecting question_request — pending cap reached, allowing native prompt",
              log::text("request_id", request_id), log::number("pending", pending->size()),
              log::number("cap", kPendingCap));
      co_return question_fallback_reply(request_id, question);
    }
    if (pending->contains(request_id)) {
      MK_WARN(kLogTarget, "rejecting duplicate question_request — id collision, allowing native prompt",
              log::text("request_id", request_id));
      co_return question_fallback_reply(request_id, question);
    }
    pending->emplace(request_id, std::move(sender));
  }

  const std::optional<std::string> session_id = question.session_id;
  start_waiting(*state, request_id, session_id);
  mark_session_awaiting_question(*state, question);
  emit_sessions_update(app->events, *state);
  surface_attention_panel(*app, "question");

  const std::string page_copy = to_json_compact(question_for_page(question, "hook"));
  if (auto sent = app->events.emit_standing(events::kQuestionRequest, request_id, page_copy); !sent) {
    MK_WARN(kLogTarget, "failed to emit question-request event", log::display("error", sent.error()));
    app->events.withdraw_standing(request_id);
    state->pending_questions->lock()->erase(request_id);
    stop_waiting_and_resume(*app, *state, request_id, session_id);
    co_return question_fallback_reply(request_id, question);
  }

  MK_DEBUG(kLogTarget, "question waiting for the user", log::text("request_id", request_id));
  auto outcome = co_await dispatch_detail::wait_for_answer(receiver, signal, app->answer_deadline);
  app->events.withdraw_standing(request_id);
  state->pending_questions->lock()->erase(request_id);

  if (outcome.end != WaitEnd::Answered) {
    const std::string_view reason = reason_text(outcome.end);
    MK_WARN(kLogTarget, "question did not resolve", log::text("request_id", request_id),
            log::text("reason", reason));
    stop_waiting_and_resume(*app, *state, request_id, session_id);
    (void)app->events.emit(events::kQuestionTimeout,
                           to_json_compact(request_timeout_payload(request_id, reason, session_id)));
    if (outcome.end == WaitEnd::Timeout) co_return question_fallback_reply(request_id, question);
    if (outcome.end == WaitEnd::SenderDropped && state->closing.load()) co_return no_decision_reply(request_id);
    co_return std::nullopt;
  }

  state->waiting_sessions->lock()->erase(request_id);
  const QuestionAnswerValue& answer = *outcome.value;
  MK_INFO(kLogTarget, "question answered by user", log::text("request_id", request_id),
          log::display("answer_keys", join_list(object_keys(answer.answers))),
          log::display("answer_preview", join_list(answer_display_text(answer.answers))));
  const Json answer_value = {{"answers", answer.answers}, {"answer_sources", answer.answer_sources}};
  co_return Json{{"type", "question_response"},
                 {"request_id", request_id},
                 {"hook_output", answers_to_hook_output(agents::to_json(question), answer_value)}};
}

std::expected<void, std::string> respond_to_question(AppHandle& app, AppState& state,
                                                     const QuestionAnswer& answer) {
  if (!answer.answers.is_object() || answer.answers.empty())
    return std::unexpected(std::string("empty question answers"));

  std::optional<OneShotSender<QuestionAnswerValue>> entry;
  {
    auto pending = state.pending_questions->lock();
    if (auto it = pending->find(answer.request_id); it != pending->end()) {
      entry.emplace(std::move(it->second));
      pending->erase(it);
    }
  }
  if (!entry) return std::unexpected(fmt::format("no pending question request: {}", answer.request_id));

  const Json sources = answer.answer_sources && !answer.answer_sources->is_null() ? *answer.answer_sources
                                                                                  : Json::object();
  MK_INFO(kLogTarget, "AskUserQuestion answered by user", log::text("request_id", answer.request_id),
          log::text("session_id", answer.session_id.value_or("")),
          log::display("answer_keys", join_list(object_keys(answer.answers))),
          log::display("answer_preview", join_list(answer_display_text(answer.answers))),
          log::display("answer_sources", to_json_compact(sources)));

  if (!entry->send(QuestionAnswerValue{answer.answers, sources}))
    return std::unexpected(std::string("question receiver dropped before response"));

  app.events.withdraw_standing(answer.request_id);
  if (answer.session_id) stop_waiting_and_resume(app, state, answer.request_id, answer.session_id);
  (void)app.events.emit(events::kQuestionClear,
                        to_json_compact(question_clear_payload(answer.request_id, answer.session_id)));
  return {};
}

}  // namespace mewlark
