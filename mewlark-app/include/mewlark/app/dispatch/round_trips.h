#pragma once
// The permission and question round trips between an agent's blocking hook and the user, the
// page's answer commands, and the always-allow grants.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "mewlark/agents/requests.h"
#include "mewlark/app/commands/command_protocol.h"
#include "mewlark/app/app_state.h"
#include "mewlark/app/dispatch/app_handle.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/ipc/server.h"

namespace mewlark {

inline constexpr size_t kPendingCap = 3;

// How a round trip between a blocking request and the user ended: the one outcome every step
// of the way speaks, from the wait for the answer to the reply the helper gets.
enum class TripEnd {
  Answered,            // the user answered (the value holds the answer)
  Closing,             // the application is ending: nothing was shown
  Refused,             // no card (the cap, a duplicate id, a page that cannot be told)
  NoPage,              // no page could show it (gone past its grace): the agent asks in its own prompt
  TimedOut,            // the card's time is up
  HungUp,              // the helper hung up: nothing to tell
  AnswerDropped,       // the answer went away while the application runs: nothing to tell
  ClosedWhileWaiting,  // withdrawn because the application is ending
};

template <class T>
struct TripResult {
  TripEnd end = TripEnd::Refused;
  std::optional<T> value;  // the answer, when Answered
};

// Keeps the request pending, marks its session as waiting, shows it to the user and waits for
// the decision (Answered, with allow or not), the helper's hang-up or the deadline. A request
// that gets no card (the cap of pending requests, a duplicate id, a page that cannot be told),
// the deadline and the application's end are to be answered "no decision" at once; a hang-up or
// a dropped answer, with nothing.
asio::awaitable<TripResult<bool>> handle_permission_request(std::shared_ptr<AppHandle> app,
                                                            std::shared_ptr<AppState> state,
                                                            agents::PermissionRequest request,
                                                            std::string request_id,
                                                            ipc::DisconnectSignal signal);

struct PermissionAnswer {
  std::string request_id;
  bool allow = false;
  bool remember = false;
};
// The respond_to_permission command (guard checked by the caller). The grant is made for the
// tool of the pending request being answered, and only while that request is pending.
std::expected<void, std::string> respond_to_permission(AppState& state, const PermissionAnswer& answer);
// The revoke_all_grants command: the number of grant rows deleted (0 without a store).
std::expected<uint64_t, std::string> revoke_all_grants(AppState& state);

// A "permission_response" that lets the tool call go on.
Json allow_reply(std::string_view request_id);
// A "permission_response" without a decision: the relay takes it as "no decision" (its exit
// code 99; Cursor asks its user; Codex goes on with its own prompt).
Json no_decision_reply(std::string_view request_id);

struct PendingAnswered {
  size_t permissions = 0;
  size_t questions = 0;
};
// For the end of the application: marks the state closing and withdraws every pending
// permission request and question, whose round trips then answer their helpers "no decision"
// at once, as they do for any blocking request arriving afterwards.
PendingAnswered answer_pending_requests_no_decision(AppState& state);
// The payloads of the round trips' page events.
// A question as the page receives it: the request and how its answer goes back ("hook" when the
// relay waits for it, "terminal" when it is typed into the session's terminal).
Json question_for_page(const agents::QuestionRequest& question, std::string_view answer_transport);
// A pending request withdrawn ("mewlark:permission-timeout", "mewlark:question-timeout"): `reason`
// says why; a question's names its session when it has one.
Json request_timeout_payload(std::string_view request_id, std::string_view reason,
                             const std::optional<std::string>& session_id = std::nullopt);
// Questions withdrawn from the page ("mewlark:question-clear"): the one answered, and its session's
// when named; a payload without either withdraws nothing.
Json question_clear_payload(const std::optional<std::string>& request_id, const std::optional<std::string>& session_id);


asio::awaitable<std::optional<Json>> handle_question_request(std::shared_ptr<AppHandle> app,
                                                             std::shared_ptr<AppState> state,
                                                             agents::QuestionRequest question,
                                                             std::string request_id,
                                                             ipc::DisconnectSignal signal);

struct QuestionAnswer {
  std::string request_id;
  Json answers{};
  std::optional<Json> answer_sources{};  // null counts as absent
  std::optional<std::string> session_id{};
};
// The respond_to_question command (guard checked by the caller).
std::expected<void, std::string> respond_to_question(AppHandle& app, AppState& state,
                                                     const QuestionAnswer& answer);

}  // namespace mewlark
