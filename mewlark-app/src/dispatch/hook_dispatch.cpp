/*
 * Turns each JSON message from a helper into session updates and, where the agent waits, into a
 * reply. make_hook_handler binds the application and its state into a callback;
 * handle_hook_message reads the message into one record, drops events of dismissed sessions and
 * switches on the relay's route. The permission and question branches normalise the event, run a
 * round trip with the user and translate its outcome; an empty optional stands for no reply. The
 * branches share the session store, the dismissed set and the list of terminal questions in
 * AppState, each reached through its own lock.
 */
#include "mewlark/app/dispatch/hook_dispatch.h"

#include "mewlark/agents/claude_code.h"
#include "mewlark/agents/codex_cli.h"
#include "mewlark/agents/cursor_cli.h"
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/app/dispatch/throughput.h"
#include "mewlark/app/sessions/awaiting.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/log.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"
#include "mewlark/ipc/instance.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::hooks";

using agents::HookEvent;

// The view points into the given string, so it must not outlive the event record that owns the
// text. Null gives an empty view.
std::string_view text_or_empty(const std::string* text) { return text ? std::string_view(*text) : std::string_view(); }

void record_throughput(AppState& state, const HookEvent& line) {
  if (!hook_diagnostics_enabled() || !is_claude_or_codex_event(line)) return;
  std::optional<HookThroughputSummary> summary;
  {
    // The lock covers just the counting. The summary is taken out of this block so that rendering
    // the counts and logging happen after the lock is released.
    auto counters = state.hook_throughput->lock();
    summary = record_hook_throughput(*counters, line, now_unix_ms());
  }
  if (summary)
    MK_INFO(kLogTarget, "AI hook throughput diagnostics", log::number("elapsed_ms", summary->elapsed_ms),
            log::number("total", summary->total), log::display("agents", render_counts(summary->agents)),
            log::display("events", render_counts(summary->events)),
            log::display("tools", render_counts(summary->tools)));
}

void log_diagnostic_members(const HookEvent& line) {
  const std::string_view session_id = text_or_empty(line.session_id.text());
  if (const auto& diag = line.stamp_diag)
    MK_DEBUG(kLogTarget, "helper sentinel stamp diag", log::text("session_id", session_id),
             log::display("diag", to_json_compact(*diag)));
  if (const auto& diag = line.console_mirror_diag)
    MK_INFO(kLogTarget, "helper AskUserQuestion console mirror diag", log::text("session_id", session_id),
            log::display("diag", to_json_compact(*diag)));
  const std::string* event = line.hook_event_name.text();
  if (line.hook_event_name.text_is("PreCompact") || line.hook_event_name.text_is("PostCompact")) {
    const std::string* trigger = line.trigger.text();
    // Dereferencing event in this log line relies on text_is matching only when the member has
    // text; the trigger has no such guarantee and is tested for null.
    MK_INFO(kLogTarget, "compact hook received", log::text("session_id", session_id),
            log::text("trigger", trigger ? std::string_view(*trigger) : std::string_view()),
            log::text("event_name", *event));
  }
}

// True when the message belongs to a dismissed session and must be ignored.
bool ignored_as_dismissed(AppState& state, const HookEvent& line) {
  const std::string* session = line.session_id.text();
  if (!session) return false;
  const std::string* event = line.hook_event_name.text();
  // The lookup and the possible erase below happen under one lock, so two messages of the same
  // session cannot both see it as dismissed and both resume it.
  auto dismissed = state.dismissed_sessions->lock();
  if (!dismissed->contains(*session)) return false;
  // A new prompt is the one event that lifts a dismissal. After SessionEnd, a late tool event of
  // session s1 is ignored, a UserPromptSubmit of s1 removes it from the set and is processed
  // itself, and later events of s1 pass as usual.
  if (line.hook_event_name.text_is("UserPromptSubmit")) {
    dismissed->erase(*session);
    MK_INFO(kLogTarget, "dismissed session resumed by new user prompt; accepting events again",
            log::text("session_id", *session));
    return false;
  }
  MK_DEBUG(kLogTarget, "ignoring event for dismissed session", log::text("session_id", *session),
           log::text("event_name", event ? std::string_view(*event) : std::string_view()));
  return true;
}

// The reply to a blocking request that gets no card: "no decision", so the agent asks in its own
// terminal at once. Nothing marks its session as waiting.
Json answered_without_card(std::string_view request_id, std::string_view why) {
  MK_WARN(kLogTarget, "blocking request gets no card; answered without decision", log::text("request_id", request_id),
          log::text("reason", why));
  // The caller's id goes back in the reply unchanged, even when it is empty, as it can be for a
  // dismissed session.
  return no_decision_reply(request_id);
}

// A later start of the application found this one running and exits: the user started it to see
// the bar, so it comes up with the focus.
void show_bar_for_later_start(AppHandle& app) {
  auto shown = app.attention.show_main();
  if (shown) {
    MK_INFO(kLogTarget, "another start of the application asked for the bar; showing it");
  } else {
    const std::string error = shown.error().main_missing ? std::string("main window missing") : shown.error().error;
    MK_WARN(kLogTarget, "another start of the application asked for the bar, which cannot be shown",
            log::display("error", error));
  }
}

void plain_event(AppHandle& app, AppState& state, const HookEvent& line) {
  // The store must change before the update is emitted, otherwise the page would be sent the
  // sessions as they were before this event.
  apply_hook_event(state, line);
  emit_sessions_update(app.events, state);
}

// The page stops being sent the terminal questions of the session again: `first_only` takes the
// first one (the one a settled question clears on the page), otherwise every one.
void withdraw_terminal_questions(AppHandle& app, AppState& state, const std::string& session, bool first_only) {
  std::vector<std::string> withdrawn;
  {
    // Ids are collected while the entries are erased, and the events are withdrawn after the lock
    // is gone. With entries (a, s1), (b, s2), (c, s1) and session s1, first_only removes just a;
    // without it a and c go and b stays.
    auto questions = state.terminal_questions->lock();
    std::erase_if(*questions, [&](const auto& entry) {
      if (entry.second != session || (first_only && !withdrawn.empty())) return false;
      withdrawn.push_back(entry.first);
      return true;
    });
  }
  for (const auto& request_id : withdrawn) app.events.withdraw_standing(request_id);
}

void session_end(AppHandle& app, AppState& state, const std::string* session, bool cursor) {
  if (!session) {
    if (!cursor) MK_WARN(kLogTarget, "SessionEnd payload missing session_id");
    return;
  }
  withdraw_terminal_questions(app, state, *session, false);
  // The session is marked as dismissed even if the store does not know it. Doing so before the
  // erase means that an event arriving between the two steps is already ignored instead of
  // bringing the card back.
  state.dismissed_sessions->lock()->insert(*session);
  // erase returns the number of removed entries, so an unknown session gives false and the page
  // gets no sessions update.
  const bool removed = state.sessions->lock()->erase(*session) > 0;
  if (removed) {
    if (cursor)
      MK_INFO(kLogTarget, "cursor session ended — removed from store", log::text("session_id", *session));
    else
      MK_INFO(kLogTarget, "session ended — removed from store", log::text("session_id", *session));
    emit_sessions_update(app.events, state);
  } else if (!cursor) {
    MK_DEBUG(kLogTarget, "SessionEnd for unknown session, ignoring", log::text("session_id", *session));
  }
}

void question_settled(AppHandle& app, AppState& state, const HookEvent& line) {
  const std::string* session = line.session_id.text();
  apply_hook_event(state, line);
  if (session) {
    // One settled question withdraws one standing entry, the oldest of the session, because
    // entries are appended in order of arrival. Further questions of the same session stay on the
    // page.
    withdraw_terminal_questions(app, state, *session, true);
    if (resume_awaiting_session(state, *session)) emit_sessions_update(app.events, state);
  }
  // Without a session id the clear event still goes out, with neither a request id nor a session
  // in it.
  const std::optional<std::string> cleared = session ? std::optional<std::string>(*session) : std::nullopt;
  (void)app.events.emit(events::kQuestionClear, to_json_compact(question_clear_payload(std::nullopt, cleared)));
  emit_sessions_update(app.events, state);
}

std::optional<Json> terminal_question(AppHandle& app, AppState& state, const agents::QuestionRequest& question,
                                      const std::string& request_id) {
  const std::string& session = question.session_id;
  MK_INFO(kLogTarget, "AskUserQuestion using native terminal transport", log::text("request_id", question.request_id),
          log::text("session_id", session));
  // The session is shown as waiting before the panel comes up, so the page already has the new
  // state when the user looks at it.
  mark_session_awaiting_question(state, question);
  emit_sessions_update(app.events, state);
  surface_attention_panel(app, "question");
  const Json page_copy = question_for_page(question, "terminal");
  // It stands until its session settles it (or ends): a page that starts or reloads meanwhile
  // still shows it.
  state.terminal_questions->lock()->emplace_back(request_id, session);
  // The entry is in terminal_questions before the event is emitted, so a settling event handled
  // right afterwards finds something to withdraw.
  auto sent = app.events.emit_standing(events::kQuestionRequest, request_id, to_json_compact(page_copy));
  if (!sent) {
    MK_WARN(kLogTarget, "failed to emit native question-request event", log::display("error", sent.error()));
    // A failed emit undoes both records, the standing event and the list entry. The session stays
    // marked as waiting and the allow reply is still returned.
    app.events.withdraw_standing(request_id);
    std::erase_if(*state.terminal_questions->lock(), [&](const auto& entry) { return entry.first == request_id; });
  }
  // Allowing the call at once lets the agent go on and put the question in its own terminal; the
  // copy on the page does not hold the helper back.
  return allow_reply(request_id);
}

// event points into the HookEvent held by handle_hook_message. That coroutine awaits this one,
// directly or through tool_call, so the pointer stays valid across the suspension; spawning this
// path detached would break that.
asio::awaitable<std::optional<Json>> permission_path(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                     agents::PermissionRequest request, std::string request_id,
                                                     AgentKind agent, const std::string* event,
                                                     ipc::DisconnectSignal signal) {
  // This reference reaches into request, so it may be used only until request is moved into
  // handle_permission_request below.
  const std::string& tool = request.tool;
  const bool granted = state->always_allow_tools->lock()->contains(tool);
  if (granted) {
    if (agent == AgentKind::Cursor)
      MK_INFO(kLogTarget, "auto-allow Cursor blocking hook via global grant cache", log::text("tool", tool),
              log::text("event", text_or_empty(event)));
    else if (agent == AgentKind::Codex)
      MK_INFO(kLogTarget, "auto-allow Codex PermissionRequest via global grant cache", log::text("tool", tool));
    else
      MK_DEBUG(kLogTarget, "auto-allow via global grant cache", log::text("tool", tool));
  }
  // Codex takes its decision as a hook output document; the others as a "permission_response".
  auto decided = [&](bool allow) {
    if (agent == AgentKind::Codex)
      return relay::hook_output_reply(request_id, agents::codex_permission_decision(allow));
    return relay::permission_reply(request_id, allow);
  };
  if (granted) {
    // A granted tool still marks its session and updates the page, but it skips the round trip: no
    // card is raised and the reply is an immediate allow.
    mark_session_awaiting_permission(*state, request);
    emit_sessions_update(app->events, *state);
    co_return decided(true);
  }

  // request_id is passed as a copy on purpose: decided refers to it and the final reply needs it
  // after the wait.
  const auto trip = co_await handle_permission_request(app, state, std::move(request), request_id, std::move(signal));
  switch (trip.end) {
    case TripEnd::Answered:
      // The value is the user's choice, so false gives an explicit refusal. In wait_for_answer,
      // Answered is set only together with a value, which the dereference relies on.
      co_return decided(*trip.value);
    // The helper hung up, or the answer went away: nothing to tell.
    case TripEnd::HungUp:
    case TripEnd::AnswerDropped:
      co_return std::nullopt;
    // No card, the card's time is up (before the relay's own wait ends, so the helper learns it
    // now), no page can show it, or the application ends: the helper is told at once (Codex then
    // asks in its own prompt).
    case TripEnd::Refused:
    case TripEnd::TimedOut:
    case TripEnd::NoPage:
    case TripEnd::Closing:
    case TripEnd::ClosedWhileWaiting:
      break;
  }
  // No decision differs from decided(false): the agent is not refused, it is left to ask by its
  // own means.
  co_return no_decision_reply(request_id);
}

asio::awaitable<std::optional<Json>> question_round_trip(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<AppState> state,
                                                         std::optional<agents::QuestionRequest> question,
                                                         std::string request_id, ipc::DisconnectSignal signal) {
  // An empty question means that the normaliser rejected the payload. The helper is waiting, so it
  // gets a reply here instead of silence.
  if (!question) co_return answered_without_card(request_id, "payload-rejected");
  co_return co_await handle_question_request(app, state, std::move(*question), std::move(request_id),
                                             std::move(signal));
}

// A Claude tool call: only an AskUserQuestion call is a question (asking the question
// normaliser of any other tool is wasted), a sub-agent's step updates its card, and any other
// call asks permission.
asio::awaitable<std::optional<Json>> tool_call(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                               const HookEvent& line, std::string request_id,
                                               ipc::DisconnectSignal signal) {
  const std::string* event = line.hook_event_name.text();
  const agents::HookMember& tool = line.tool_name;
  // If the normaliser rejects an AskUserQuestion call, question is empty and the call goes on to
  // the tests below like that of any other tool.
  if (auto question = tool.text_is("AskUserQuestion") ? agents::normalize_claude_question(line, request_id, "PreToolUse")
                                                      : std::nullopt) {
    if (question_transport_is_terminal(*question)) co_return terminal_question(*app, *state, *question, request_id);
    co_return co_await handle_question_request(app, state, std::move(*question), request_id, signal);
  }
  // This test must stay ahead of the permission path, or each step of a sub-agent would raise a
  // permission card.
  if (is_subagent_tool_event(tool.text(), event)) {
    plain_event(*app, *state, line);
    co_return std::nullopt;
  }
  auto request = agents::normalize_claude_permission(line, request_id);
  if (!request) co_return answered_without_card(request_id, "payload-rejected");
  co_return co_await permission_path(app, state, std::move(*request), std::move(request_id), AgentKind::Claude,
                                     event, signal);
}

}  // namespace

// A present id is kept even if it is empty; a new one is made only when the message has none.
std::string request_id_or_new(const std::string* kept) {
  return kept ? *kept : new_request_id();
}

bool question_transport_is_terminal(const agents::QuestionRequest& question) {
  std::optional<std::string> mode;
  // The first variable that is set to valid UTF-8 decides, even if its value is unknown; the names
  // after it are then not tried. A value that is not valid UTF-8 is passed over.
  for (const char* name : {"MEWLARK_ASKUSERQUESTION_MODE", "MEWLARK_QUESTION_MODE", "TINDREL_ASKUSERQUESTION_MODE",
                           "TINDREL_QUESTION_MODE"}) {
    auto value = env_var(name);
    if (value && is_valid_utf8(*value)) {
      mode = ascii_lower(*value);
      break;
    }
  }
  // The value is lowered but not trimmed: "BAR" selects the bar, whereas " bar" counts as unknown
  // and ends at the warning below. With no variable set the mode is "native".
  const std::string value = mode.value_or("native");
  if (value == "bar" || value == "hook" || value == "direct") return false;
  if (value == "native" || value == "terminal") {
    // Exact answers to several questions, or to a multi-select one, need the bar.
    if (question.questions.empty()) return true;
    // One single-choice question stays in the terminal; one multi-select question, or two
    // questions of any kind, go to the bar.
    return question.questions.size() == 1 && !question.questions.front().multi_select;
  }
  MK_WARN(kLogTarget, "unknown MEWLARK_ASKUSERQUESTION_MODE; using hook question transport for exact answers",
          log::text("mode", value));
  return false;
}

asio::awaitable<std::optional<Json>> handle_hook_message(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<AppState> state, Json message,
                                                         ipc::DisconnectSignal signal) {
  // This request is not a hook event, so it is answered before the record is built and does not
  // enter the throughput counts.
  if (ipc::is_show_bar_request(message)) {
    show_bar_for_later_start(*app);
    co_return ipc::bar_shown_reply();
  }
  // Read once here; every step below takes the record.
  const HookEvent line(message);
  // Counting comes before the dismissal test, so events that are ignored below are still part of
  // the diagnostics.
  record_throughput(*state, line);

  const std::string* event = line.hook_event_name.text();
  const std::string* tool = line.tool_name.text();
  // The relay's own table says what the event is and whether its relay waits for a reply: one
  // that waits must get one, or its agent waits out the relay's whole deadline.
  const relay::HookRoute route =
      event ? relay::hook_route(relay::relay_agent(line.source.text()), *event,
                                tool ? std::optional<std::string_view>(*tool) : std::nullopt)
            : relay::HookRoute{};

  const std::string* kept_request_id = line.request_id.text();
  if (line.is_object) {
    log_diagnostic_members(line);
    if (ignored_as_dismissed(*state, line)) {
      // The reply here takes the message's own id or an empty one. No new id is made, since no
      // card will refer to it.
      if (route.blocks) co_return answered_without_card(text_or_empty(kept_request_id), "session-dismissed");
      co_return std::nullopt;
    }
  }

  // Plain is the one case that breaks out to the common ending; the others return from inside the
  // switch.
  switch (route.handler) {
    case relay::HookHandler::Plain:
      break;
    case relay::HookHandler::SessionEnd:
    case relay::HookHandler::CursorSessionEnd:
      session_end(*app, *state, line.session_id.text(), route.handler == relay::HookHandler::CursorSessionEnd);
      co_return std::nullopt;
    case relay::HookHandler::QuestionSettled:
      question_settled(*app, *state, line);
      co_return std::nullopt;
    case relay::HookHandler::CursorPermission: {
      // The id is fixed before normalising because the request, the card and the reply must carry
      // the same one.
      std::string request_id = request_id_or_new(kept_request_id);
      auto request = agents::normalize_cursor_permission(line, request_id);
      if (!request) {
        // Unlike the Codex case, a rejected Cursor payload is still applied as an ordinary event,
        // so its session stays up to date although no card is shown.
        plain_event(*app, *state, line);
        co_return answered_without_card(request_id, "payload-rejected");
      }
      co_return co_await permission_path(app, state, std::move(*request), std::move(request_id),
                                         AgentKind::Cursor, event, signal);
    }
    case relay::HookHandler::CodexPermission: {
      std::string request_id = request_id_or_new(kept_request_id);
      auto request = agents::normalize_codex_permission(line, request_id);
      if (!request) co_return answered_without_card(request_id, "payload-rejected");
      co_return co_await permission_path(app, state, std::move(*request), std::move(request_id), AgentKind::Codex,
                                         event, signal);
    }
    case relay::HookHandler::Elicitation: {
      std::string request_id = request_id_or_new(kept_request_id);
      auto question = agents::normalize_claude_elicitation(line, request_id);
      co_return co_await question_round_trip(app, state, std::move(question), request_id, signal);
    }
    case relay::HookHandler::Question: {
      std::string request_id = request_id_or_new(kept_request_id);
      auto question = agents::normalize_claude_question(line, request_id, "PermissionRequest");
      co_return co_await question_round_trip(app, state, std::move(question), request_id, signal);
    }
    case relay::HookHandler::ToolCall:
      // line is passed by reference and lives in this coroutine's frame, which is why the call has
      // to be awaited here.
      co_return co_await tool_call(app, state, line, request_id_or_new(kept_request_id), signal);
  }
  // Reached for events routed as Plain: they update the sessions and the page, and the helper gets
  // no reply.
  plain_event(*app, *state, line);
  co_return std::nullopt;
}

ipc::HookHandler make_hook_handler(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  // The lambda is not a coroutine itself. It copies both pointers into the frame of
  // handle_hook_message, so a request still waiting for its answer keeps the application and the
  // state alive even after the handler is destroyed.
  return [app, state](Json request, ipc::DisconnectSignal signal) {
    return handle_hook_message(app, state, std::move(request), std::move(signal));
  };
}

}  // namespace mewlark
