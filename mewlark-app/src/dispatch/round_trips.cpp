#include "mewlark/app/dispatch/round_trips.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>

#include "answer_wait.h"
#include "mewlark/app/dispatch/question_answers.h"
#include "mewlark/app/sessions/awaiting.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/storage/storage.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::hooks";

using dispatch_detail::reason_text;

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

// The request waits no more: its record goes, and its session leaves the awaiting state unless
// another of its requests still waits.
void stop_waiting_and_resume(AppHandle& app, AppState& state, const std::string& request_id,
                             const std::optional<std::string>& session_id) {
  bool other_waits = false;
  PendingRequests::node_type gone;  // dropped once the lock is released
  {
    auto pending = state.pending_requests->lock();
    gone = pending->extract(request_id);
    if (session_id) {
      for (const auto& [id, request] : *pending) other_waits = other_waits || request.session_id == *session_id;
    }
  }
  if (session_id && !other_waits && resume_awaiting_session(state, *session_id))
    emit_sessions_update(app.events, state);
}

// Takes the answer channel of a waiting request of this kind out of its record (the record
// stays until its round trip ends); none when no such request waits. `tool` gets the request's.
template <class T>
std::optional<OneShotSender<T>> take_answer(AppState& state, const std::string& request_id, std::string* tool = nullptr) {
  auto pending = state.pending_requests->lock();
  auto it = pending->find(request_id);
  if (it == pending->end()) return std::nullopt;
  auto* sender = std::get_if<OneShotSender<T>>(&it->second.answer);
  if (!sender) return std::nullopt;
  std::optional<OneShotSender<T>> taken(std::move(*sender));
  it->second.answer = std::monostate{};
  if (tool) *tool = it->second.tool;
  return taken;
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

// ---- the round trip ----------------------------------------------------------------------------

namespace {

// What differs between the permission and the question round trip.
struct TripKind {
  std::string_view panel;  // the attention panel's reason
  std::string_view request_event;
  std::string_view timeout_event;
  bool timeout_names_session = false;
  // The log events.
  std::string_view cap_reached;
  std::string_view duplicate;
  std::string_view emit_failed;
  std::string_view waiting;
  std::string_view unresolved;
  std::string_view no_page;
};

constexpr TripKind kPermissionTrip{
    .panel = "permission",
    .request_event = events::kPermissionRequest,
    .timeout_event = events::kPermissionTimeout,
    .cap_reached = "rejecting permission_request — pending cap reached, helper falls back",
    .duplicate = "rejecting duplicate permission_request — id collision, helper falls back",
    .emit_failed = "failed to emit permission-request event",
    .waiting = "permission request waiting for the user",
    .unresolved = "permission did not resolve",
    .no_page = "no page can show the permission request; answered without decision, the agent asks in its own prompt",
};

constexpr TripKind kQuestionTrip{
    .panel = "question",
    .request_event = events::kQuestionRequest,
    .timeout_event = events::kQuestionTimeout,
    .timeout_names_session = true,
    .cap_reached = "rejecting question_request — pending cap reached, allowing native prompt",
    .duplicate = "rejecting duplicate question_request — id collision, allowing native prompt",
    .emit_failed = "failed to emit question-request event",
    .waiting = "question waiting for the user",
    .unresolved = "question did not resolve",
    .no_page = "no page can show the question; answered without decision, the agent asks in its own prompt",
};

// Records the request as waiting; the reason it gets no card otherwise.
template <class T>
std::optional<TripEnd> open_request(AppState& state, const TripKind& kind, const std::string& request_id,
                                    PendingRequest record) {
  auto pending = state.pending_requests->lock();
  if (state.closing.load()) {
    log_closing_answer(request_id);
    return TripEnd::Closing;
  }
  // A request that gets no card is answered at once: its agent then asks in its own terminal
  // instead of waiting for the relay's deadline with nothing on screen to answer.
  const size_t waiting = std::count_if(pending->begin(), pending->end(), [](const auto& item) {
    return std::holds_alternative<OneShotSender<T>>(item.second.answer);
  });
  if (waiting >= kPendingCap) {
    MK_WARN(kLogTarget, kind.cap_reached, log::text("request_id", request_id), log::number("pending", waiting),
            log::number("cap", kPendingCap));
    return TripEnd::Refused;
  }
  if (pending->contains(request_id)) {
    MK_WARN(kLogTarget, kind.duplicate, log::text("request_id", request_id));
    return TripEnd::Refused;
  }
  pending->emplace(request_id, std::move(record));
  return std::nullopt;
}

// One request's way to the user and back, the same for both kinds: the record, the session's
// awaiting state, the card on the page, the wait, and what is left to tidy when no answer came.
template <class T>
asio::awaitable<TripResult<T>> round_trip(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                          const TripKind& kind, std::string request_id,
                                          std::optional<std::string> session_id, std::string tool,
                                          std::function<void()> mark_awaiting, std::string page_copy,
                                          ipc::DisconnectSignal signal) {
  // The bar's page has been gone past its grace: nothing would show the request, so the relay is
  // answered now rather than left waiting in silence.
  if (app->page->no_page()) {
    MK_WARN(kLogTarget, kind.no_page, log::text("request_id", request_id), log::boolean("shown", false));
    co_return TripResult<T>{TripEnd::NoPage, std::nullopt};
  }
  auto [sender, receiver] = make_oneshot<T>();
  if (auto refused = open_request<T>(*state, kind, request_id, PendingRequest{session_id, std::move(tool), std::move(sender)}))
    co_return TripResult<T>{*refused, std::nullopt};
  // Only a request that holds a card marks its session as waiting for the user.
  mark_awaiting();
  emit_sessions_update(app->events, *state);
  surface_attention_panel(*app, kind.panel);
  if (auto sent = app->events.emit_standing(kind.request_event, request_id, page_copy); !sent) {
    MK_WARN(kLogTarget, kind.emit_failed, log::display("error", sent.error()));
    app->events.withdraw_standing(request_id);
    stop_waiting_and_resume(*app, *state, request_id, session_id);
    co_return TripResult<T>{TripEnd::Refused, std::nullopt};
  }

  MK_DEBUG(kLogTarget, kind.waiting, log::text("request_id", request_id));
  auto outcome = co_await dispatch_detail::wait_for_answer(receiver, signal, app->answer_deadline, app->page);
  app->events.withdraw_standing(request_id);
  // From here on the request can no longer be answered; its record goes with the round trip.
  (void)take_answer<T>(*state, request_id);
  if (outcome.end == TripEnd::Answered) {
    state->pending_requests->lock()->erase(request_id);
    co_return outcome;
  }
  const std::string_view reason = reason_text(outcome.end);
  if (outcome.end == TripEnd::NoPage) {
    MK_WARN(kLogTarget, kind.no_page, log::text("request_id", request_id), log::boolean("shown", true));
  } else {
    MK_WARN(kLogTarget, kind.unresolved, log::text("request_id", request_id), log::text("reason", reason));
  }
  // Nothing is left to answer: the session no longer waits for the user (a decided request
  // leaves that to the agent's next event).
  stop_waiting_and_resume(*app, *state, request_id, session_id);
  const std::optional<std::string> timeout_session = kind.timeout_names_session ? session_id : std::nullopt;
  (void)app->events.emit(kind.timeout_event, to_json_compact(request_timeout_payload(request_id, reason, timeout_session)));
  if (outcome.end == TripEnd::AnswerDropped && state->closing.load()) outcome.end = TripEnd::ClosedWhileWaiting;
  co_return outcome;
}

}  // namespace

// ---- permissions --------------------------------------------------------------------------------

asio::awaitable<TripResult<bool>> handle_permission_request(std::shared_ptr<AppHandle> app,
                                                            std::shared_ptr<AppState> state,
                                                            agents::PermissionRequest request,
                                                            std::string request_id,
                                                            ipc::DisconnectSignal signal) {
  std::string page_copy = to_json_compact(agents::to_json(request));
  auto trip = co_await round_trip<bool>(
      app, state, kPermissionTrip, request_id, request.session_id, request.tool,
      [&state = *state, &request] { mark_session_awaiting_permission(state, request); }, std::move(page_copy),
      std::move(signal));
  if (trip.end == TripEnd::Answered)
    MK_INFO(kLogTarget, "permission decided by user", log::text("request_id", request_id),
            log::boolean("allow", *trip.value));
  co_return trip;
}

std::expected<void, std::string> respond_to_permission(AppState& state, const PermissionAnswer& answer) {
  std::string request_tool;
  std::optional<OneShotSender<bool>> entry = take_answer<bool>(state, answer.request_id, &request_tool);
  if (!entry) return std::unexpected(fmt::format("no pending permission request: {}", answer.request_id));

  // The grant names the tool of the request being answered, never a name the page sends, and
  // is made only while that request is still waiting.
  if (answer.allow && answer.remember && !request_tool.empty() && entry->receiver_alive()) {
    const std::string& tool = request_tool;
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

Json allow_reply(std::string_view request_id) { return relay::permission_reply(request_id, true); }

Json no_decision_reply(std::string_view request_id) { return relay::permission_reply(request_id); }

PendingAnswered answer_pending_requests_no_decision(AppState& state) {
  // Set before the answers are taken: a round trip that records its request afterwards sees it
  // under the same lock and answers at once instead of waiting.
  state.closing.store(true);
  PendingAnswered answered;
  std::vector<decltype(PendingRequest::answer)> taken;
  {
    auto pending = state.pending_requests->lock();
    for (auto& [id, request] : *pending) {
      if (std::holds_alternative<OneShotSender<bool>>(request.answer)) ++answered.permissions;
      else if (std::holds_alternative<OneShotSender<QuestionAnswerValue>>(request.answer)) ++answered.questions;
      else continue;
      taken.push_back(std::exchange(request.answer, std::monostate{}));
    }
  }
  // Dropping the senders wakes the waiting round trips ("sender-dropped").
  taken.clear();
  return answered;
}

namespace {

// "allow" for an AskUserQuestion, the cancel document for an Elicitation.
Json question_fallback_reply(std::string_view request_id, const agents::QuestionRequest& question) {
  if (question.hook_event_name == "Elicitation") {
    Json output = {{"hookSpecificOutput", {{"hookEventName", "Elicitation"}, {"action", "cancel"}}}};
    return relay::hook_output_reply(request_id, std::move(output));
  }
  return allow_reply(request_id);
}

}  // namespace

asio::awaitable<std::optional<Json>> handle_question_request(std::shared_ptr<AppHandle> app,
                                                             std::shared_ptr<AppState> state,
                                                             agents::QuestionRequest question,
                                                             std::string request_id,
                                                             ipc::DisconnectSignal signal) {
  std::string page_copy = to_json_compact(question_for_page(question, "hook"));
  const auto trip = co_await round_trip<QuestionAnswerValue>(
      app, state, kQuestionTrip, request_id, question.session_id, std::string(),
      [&state = *state, &question] { mark_session_awaiting_question(state, question); }, std::move(page_copy),
      std::move(signal));
  switch (trip.end) {
    case TripEnd::Answered: break;
    case TripEnd::Closing:
    case TripEnd::ClosedWhileWaiting:
    // Never a decision for a question no page could show: the agent asks it in its own prompt.
    case TripEnd::NoPage: co_return no_decision_reply(request_id);
    case TripEnd::Refused:
    case TripEnd::TimedOut: co_return question_fallback_reply(request_id, question);
    case TripEnd::HungUp:
    case TripEnd::AnswerDropped: co_return std::nullopt;
  }
  const QuestionAnswerValue& answer = *trip.value;
  MK_INFO(kLogTarget, "question answered by user", log::text("request_id", request_id),
          log::display("answer_keys", join_list(object_keys(answer.answers))),
          log::display("answer_preview", join_list(answer_display_text(answer.answers))));
  const Json answer_value = {{"answers", answer.answers}, {"answer_sources", answer.answer_sources}};
  co_return relay::question_reply(request_id, answers_to_hook_output(agents::to_json(question), answer_value));
}

std::expected<void, std::string> respond_to_question(AppHandle& app, AppState& state,
                                                     const QuestionAnswer& answer) {
  if (!answer.answers.is_object() || answer.answers.empty())
    return std::unexpected(std::string("empty question answers"));

  std::optional<OneShotSender<QuestionAnswerValue>> entry = take_answer<QuestionAnswerValue>(state, answer.request_id);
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
