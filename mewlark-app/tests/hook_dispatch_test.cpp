/*
 * Drives the hook dispatcher from the test thread while its coroutines run on a background
 * io_context. A test sends an agent's JSON message, waits until the recording host has seen the
 * resulting card, then ends the request by an answer, a hang-up or a short deadline, and compares
 * the reply that comes back through the future. The session store, the pending requests and the
 * grants are shared between both threads and read under their locks, so waiting for a card or a
 * reply is also what orders the checks. The last two tests call the transport choice and the
 * revoking of grants directly, without a dispatcher.
 */
#include <gtest/gtest.h>

#include "dispatch_test_support.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/base/env.h"
#include "mewlark/storage/storage.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark {
namespace {

using testing::RecordingHost;
using testing::Runtime;
using namespace std::chrono_literals;

// Builds a tool event without a request_id, so a card raised for it carries an id made by the
// dispatcher. Tests that need a known id add the field themselves.
Json claude_tool(std::string session, std::string tool, std::string event = "PreToolUse") {
  return Json{{"hook_event_name", event}, {"session_id", session}, {"tool_name", tool},
              {"tool_input", {{"command", "ls"}}}, {"source", "claude"}};
}

// The texts are numbered from zero, so two questions are "Q0?" and "Q1?", and the answers sent
// back to the agent are keyed by these texts. Each offers the options A and B; another answer
// counts as free text.
Json ask_user_question(std::string session, int questions, bool multi = false, std::string event = "PreToolUse") {
  Json list = Json::array();
  for (int i = 0; i < questions; ++i)
    list.push_back({{"question", "Q" + std::to_string(i) + "?"}, {"multiSelect", multi}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}});
  // No source is named here, yet the dispatcher handles the message as a question of the same kind
  // of agent as claude_tool's.
  return Json{{"hook_event_name", event}, {"session_id", session}, {"tool_name", "AskUserQuestion"},
              {"tool_input", {{"questions", list}}}};
}

// The order of the members matters: they are built from top to bottom and destroyed in reverse.
// The handle refers to the host, the signal needs the runtime's executor, and the runtime's thread
// is joined before the state, the handle and the host it works on are gone.
class HookDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", dir_.path().string());
    env_.set("USERNAME", "tester");
  }

  // Returns at once while the handler runs on the runtime's thread. Requests sent this way share
  // signal_, so one signal_.set() hangs up every one of them still waiting; a test that must hang
  // up just one spawns the handler with a signal of its own.
  std::future<std::optional<Json>> send(Json message) {
    return runtime_.spawn(handle_hook_message(app_, state_, std::move(message), signal_));
  }
  // For messages that end without the test's help: plain events, immediate replies, or requests
  // cut off by a short answer_deadline. A request that waits for an answer needs send, since
  // nothing could answer it while this call blocks.
  std::optional<Json> send_now(Json message) {
    auto reply = send(std::move(message));
    EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
    return reply.get();
  }
  bool has_session(const std::string& id) { return state_->sessions->lock()->contains(id); }
  // The text is copied into a string while the lock's temporary still lives, that is, until the
  // end of the full expression. The session must already be in the store.
  std::string status_of(const std::string& id) {
    return std::string(session_status_text(state_->sessions->lock()->at(id).status));
  }
  // Answers the n-th permission card shown so far.
  std::string card_request_id(size_t n = 0) {
    // n counts from zero over all permission cards recorded in the test, including those already
    // decided or withdrawn; question cards are not counted. If no such card comes within the
    // host's time limit, the check fails and the id is empty.
    auto card = host_.wait_for(events::kPermissionRequest, n);
    EXPECT_TRUE(card);
    return card ? card->payload["request_id"].get<std::string>() : std::string();
  }

  testing::TempDir dir_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  testing::LogCapture logs_;
  RecordingHost host_;
  // The same host stands in for both roles, the page that receives events and the surface that
  // shows the bar.
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(AppHandle{host_, host_});
  // Starts with no granted tool and no storage, so grants made in these tests live in memory only.
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
  Runtime runtime_;
  // Once set, it is replaced by a new signal before a test sends requests that should end in
  // another way, such as by the deadline.
  ipc::DisconnectSignal signal_{runtime_.io().get_executor()};
};

TEST_F(HookDispatchTest, RoutingRowsWithoutRoundTrip) {
  struct Row {
    const char* name;
    Json message;
    const char* session;  // the session the event leaves in the store, or ""
  };
  // The rows share one store, so each uses a session id of its own; otherwise a session left by an
  // earlier row would satisfy the check of a later one.
  const Row rows[] = {
      {"Claude Task is a sub-agent event", claude_tool("s-task", "Task"), "s-task"},
      {"Codex PreToolUse is plain", Json{{"source", "codex"}, {"hook_event_name", "PreToolUse"}, {"session_id", "codex:c1"}, {"tool_name", "Bash"}}, "codex:c1"},
      {"Claude PermissionRequest for Bash is plain", claude_tool("s-perm", "Bash", "PermissionRequest"), "s-perm"},
      {"Gemini event is plain", Json{{"source", "gemini"}, {"hook_event_name", "BeforeTool"}, {"session_id", "gemini:g1"}}, "gemini:g1"},
      {"Gemini PreToolUse is plain (its relay waits for nothing)", Json{{"source", "gemini"}, {"hook_event_name", "PreToolUse"}, {"session_id", "gemini:g2"}, {"tool_name", "Bash"}}, "gemini:g2"},
      {"Cursor non-tool event is plain", Json{{"source", "cursor"}, {"hook_event_name", "afterFileEdit"}, {"session_id", "cursor:k1"}}, "cursor:k1"},
      {"non-object message is plain", Json::array({1, 2}), ""},
  };
  for (const auto& row : rows) {
    // An empty optional means that the relay gets no reply at all, which differs from a reply
    // without a decision.
    EXPECT_EQ(send_now(row.message), std::nullopt) << row.name;
    if (*row.session) { EXPECT_TRUE(has_session(row.session)) << row.name; }
  }
  EXPECT_TRUE(host_.events_named(events::kPermissionRequest).empty());
  // One sessions event for each row: even the array, which leaves no session behind, is followed
  // by one.
  EXPECT_EQ(host_.events_named("mewlark:sessions").size(), std::size(rows));
}

TEST_F(HookDispatchTest, ClaudePermissionDecidedByUser) {
  auto reply = send(claude_tool("s1", "Bash"));
  const std::string id = card_request_id();
  // The message carried no id, so this is the dispatcher's own, 32 characters long.
  EXPECT_EQ(id.size(), 32u);
  // Status and attention are read right after the card event without a wait of their own, so the
  // test counts on both being done by the time the card is recorded.
  EXPECT_EQ(status_of("s1"), "awaiting");
  EXPECT_EQ(host_.attention(), 1);
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = id, .allow = false}));
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reply.get(), (Json{{"type", "permission_response"}, {"request_id", id}, {"allow", false}}));
  // The first answer used up the pending entry, so a second one for the same id is refused and
  // cannot change the decision.
  EXPECT_EQ(respond_to_permission(*state_, {.request_id = id, .allow = true}).error(),
            "no pending permission request: " + id);
}

// The desktop host shows the bar on its main thread, after the round trip has asked for it: the
// outcome is told (and a failure logged) only then, and the record names what the bar was shown
// for, the permission or the question.
TEST_F(HookDispatchTest, AttentionFailureIsLoggedWhenKnownWithItsReason) {
  // The host now holds back each outcome until finish_attention, which lets the test look at the
  // log between the asking and the telling.
  host_.defer_attention = true;
  host_.attention_failure = AttentionFailure{.main_missing = false, .error = "window not realized"};
  auto permission = send(claude_tool("s1", "Bash"));
  const std::string permission_id = card_request_id();
  auto question = send(ask_user_question("s2", 2));
  const auto card = host_.wait_for(events::kQuestionRequest);
  ASSERT_TRUE(card);
  EXPECT_EQ(host_.attention(), 2);
  EXPECT_TRUE(logs_.matching("attention panel").empty()) << "logged before the outcome was known";

  host_.finish_attention();
  const auto records = logs_.matching("failed to show attention panel");
  // The host tells the held outcomes in the order they were asked for, so the permission's record
  // comes first and the question's second.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("error=window not realized reason=\"permission\" focus=false"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("reason=\"question\""), std::string::npos) << records[1];
  host_.attention_failure = AttentionFailure{.main_missing = true, .error = {}};
  // From here the host tells the outcome within the call itself, so the record is expected as soon
  // as the next card has been seen.
  host_.defer_attention = false;
  auto another = send(claude_tool("s3", "Edit"));
  card_request_id(1);
  const auto missing = logs_.matching("cannot surface attention panel: main window missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("reason=\"permission\""), std::string::npos) << missing[0];

  // The three requests still wait although showing the bar failed: that failure is logged but does
  // not end them, so each is answered here and its reply awaited.
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = permission_id, .allow = true}));
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = card_request_id(1), .allow = true}));
  ASSERT_TRUE(respond_to_question(*app_, *state_, {.request_id = card->payload["request_id"], .answers = {{"0", "A"}, {"1", "B"}}, .session_id = "s2"}));
  EXPECT_EQ(permission.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(another.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(question.wait_for(5s), std::future_status::ready);
}

TEST_F(HookDispatchTest, GrantTakesTheToolOfTheAnsweredRequest) {
  auto reply = send(claude_tool("s1", "Bash"));
  const std::string id = card_request_id();
  // The page names no tool; the grant goes to the request's own tool.
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = id, .allow = true, .remember = true}));
  EXPECT_EQ(*state_->always_allow_tools->lock(), std::set<std::string>{"Bash"});
  // Remembering adds the grant, but the request itself must still get its own reply.
  EXPECT_EQ(reply.get()->at("allow"), true);

  // An answer for a request that is not pending grants nothing.
  EXPECT_FALSE(respond_to_permission(*state_, {.request_id = "gone", .allow = true, .remember = true}));
  EXPECT_EQ(*state_->always_allow_tools->lock(), std::set<std::string>{"Bash"});

  // Granted tools are answered at once for every agent; the name is compared exactly.
  EXPECT_EQ(send_now(claude_tool("s2", "Bash"))->at("allow"), true);
  // "bash" is not the granted "Bash", so it gets a card. That card has index 1, because the
  // granted request of s2 was answered without one.
  auto lower = send(claude_tool("s3", "bash"));
  EXPECT_EQ(card_request_id(1).empty(), false);
  signal_.set();
  EXPECT_EQ(lower.get(), std::nullopt);
}

TEST_F(HookDispatchTest, CodexPermissionRequestRepliesWithDecisionDocument) {
  // This message brings its own request_id, which the card and the reply must keep.
  Json codex = {{"source", "codex"}, {"hook_event_name", "PermissionRequest"}, {"session_id", "codex:x"},
                {"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf build"}}}, {"request_id", "r-codex"}};
  auto reply = send(codex);
  ASSERT_EQ(card_request_id(), "r-codex");
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = "r-codex", .allow = false}));
  EXPECT_EQ(reply.get(), (Json{{"type", "hook_output"}, {"request_id", "r-codex"},
                               {"hook_output", {{"hookSpecificOutput", {{"decision", {{"behavior", "deny"}}}, {"hookEventName", "PermissionRequest"}}}}}}));

  // The grant is put straight into the set here, without an answer that asks to remember it. The
  // second request must then be allowed in Codex's document form, and the card count below stays
  // at one.
  state_->always_allow_tools->lock()->insert("Bash");
  codex["request_id"] = "r-codex-2";
  EXPECT_EQ(send_now(codex)->at("hook_output")["hookSpecificOutput"]["decision"]["behavior"], "allow");
  EXPECT_EQ(host_.events_named(events::kPermissionRequest).size(), 1u);
}

TEST_F(HookDispatchTest, PendingCapHangUpAndDeadline) {
  std::vector<std::future<std::optional<Json>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(send(claude_tool("s" + std::to_string(i), "Bash")));
  // Waits until all three cards are up, so that the limit is certainly reached before the fourth
  // request is sent.
  for (size_t i = 0; i < 3; ++i) card_request_id(i);
  // The fourth gets no card: answered at once without decision, its session not marked waiting.
  EXPECT_FALSE(send_now(claude_tool("s9", "Edit"))->contains("allow"));
  EXPECT_EQ(host_.events_named(events::kPermissionRequest).size(), 3u);
  EXPECT_FALSE(has_session("s9"));

  signal_.set();  // every waiting helper hung up
  // A relay that hung up gets no reply, unlike the deadline case below, where the relay is still
  // connected and receives a reply without "allow".
  for (auto& reply : waiting) EXPECT_EQ(reply.get(), std::nullopt);
  auto timeouts = host_.events_named(events::kPermissionTimeout);
  ASSERT_EQ(timeouts.size(), 3u);
  EXPECT_EQ(timeouts[0].payload["reason"], "helper-disconnected");
  EXPECT_TRUE(state_->pending_requests->lock()->empty());  // the request and its tool

  app_->answer_deadline = 30ms;
  // A fresh signal is needed because the old one has been set; with it, the deadline is what ends
  // the request and the reason is "user-timeout".
  signal_ = ipc::DisconnectSignal(runtime_.io().get_executor());
  EXPECT_FALSE(send_now(claude_tool("s1", "Bash"))->contains("allow"));  // the helper is told at once
  EXPECT_EQ(host_.events_named(events::kPermissionTimeout).back().payload["reason"], "user-timeout");
}

// A permission card withdrawn without a decision leaves nothing to answer: its session stops
// waiting for the user, unless another of its requests still waits. A decided one is left to
// the agent's next event.
TEST_F(HookDispatchTest, AWithdrawnPermissionNoLongerLeavesItsSessionAwaiting) {
  // A second signal lets one of two requests of the same session hang up while the other goes on
  // waiting.
  ipc::DisconnectSignal other(runtime_.io().get_executor());
  auto first = send(claude_tool("s1", "Bash"));
  card_request_id(0);
  auto second = runtime_.spawn(handle_hook_message(app_, state_, claude_tool("s1", "Edit"), other));
  card_request_id(1);
  other.set();  // the second relay hangs up; the first still waits
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(status_of("s1"), "awaiting");
  signal_.set();
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(status_of("s1"), "active") << "the session still waits for a request nobody can answer";

  app_->answer_deadline = 30ms;
  signal_ = ipc::DisconnectSignal(runtime_.io().get_executor());
  EXPECT_FALSE(send_now(claude_tool("s2", "Bash"))->contains("allow"));
  EXPECT_EQ(status_of("s2"), "active") << "timed out";

  app_->answer_deadline = kAnswerDeadline;
  auto decided = send(claude_tool("s3", "Bash"));
  // Index 3, because the cards of s1 (0 and 1) and s2 (2) were recorded before this one, though
  // they are no longer pending.
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = card_request_id(3), .allow = true}));
  EXPECT_EQ(decided.get()->at("allow"), true);
  EXPECT_EQ(status_of("s3"), "awaiting");
  EXPECT_TRUE(state_->pending_requests->lock()->empty());
}

// Every request the page is shown stands for a page that starts listening later, in the order
// they came, until it is decided, answered, settled by its agent or given up.
TEST_F(HookDispatchTest, WaitingRequestsStandUntilTheyEnd) {
  auto permission = send(claude_tool("s1", "Bash"));
  const std::string permission_id = card_request_id();
  // The reply is already there, but the card stands on, since the user has yet to answer in the
  // terminal.
  ASSERT_TRUE(send_now(ask_user_question("s2", 1)));  // the terminal transport
  const std::string terminal_id = host_.wait_for(events::kQuestionRequest)->payload["request_id"];
  auto question = send(ask_user_question("s3", 2));  // the hook transport
  // Skips one question card, the terminal one of s2.
  const std::string question_id = host_.wait_for(events::kQuestionRequest, 1)->payload["request_id"];
  EXPECT_EQ(host_.standing(), (std::vector<std::string>{permission_id, terminal_id, question_id}));

  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = permission_id, .allow = true}));
  // The answering call is given the state but not the host, so the card is withdrawn by the
  // waiting round trip on the runtime's thread. The reply is awaited before the standing requests
  // are compared.
  ASSERT_EQ(permission.wait_for(5s), std::future_status::ready);
  // A terminal question has no waiting relay, so its card goes when the agent reports that the
  // tool has run.
  send_now(Json{{"hook_event_name", "PostToolUse"}, {"tool_name", "AskUserQuestion"}, {"session_id", "s2"}});
  EXPECT_EQ(host_.standing(), std::vector<std::string>{question_id});
  signal_.set();
  EXPECT_EQ(question.get(), std::nullopt);
  EXPECT_TRUE(host_.standing().empty());

  // A terminal question whose session ends stands no more either.
  signal_ = ipc::DisconnectSignal(runtime_.io().get_executor());
  ASSERT_TRUE(send_now(ask_user_question("s4", 1)));
  EXPECT_EQ(host_.standing().size(), 1u);
  send_now(Json{{"hook_event_name", "SessionEnd"}, {"session_id", "s4"}});
  EXPECT_TRUE(host_.standing().empty());
}

TEST_F(HookDispatchTest, EmitFailureAnswersWithoutDecisionAndKeepsNothingPending) {
  // The host refuses every event but "mewlark:sessions", so session updates still go through while
  // cards fail.
  host_.fail_events_with = "no page";
  EXPECT_FALSE(send_now(claude_tool("s1", "Bash"))->contains("allow"));
  EXPECT_TRUE(state_->pending_requests->lock()->empty());
  EXPECT_NE(status_of("s1"), "awaiting");
  // A question that cannot be shown falls back and its session is resumed.
  env_.set("MEWLARK_QUESTION_MODE", "bar");
  EXPECT_EQ(send_now(ask_user_question("s2", 1))->at("allow"), true);
  EXPECT_EQ(status_of("s2"), "active");
}

TEST_F(HookDispatchTest, SessionEndDismissesUntilNewPrompt) {
  send_now(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s1"}, {"prompt", "hi"}});
  ASSERT_TRUE(has_session("s1"));
  send_now(Json{{"hook_event_name", "SessionEnd"}, {"session_id", "s1"}});
  EXPECT_FALSE(has_session("s1"));
  // A late event of the ended session must not bring it back; the later UserPromptSubmit does.
  send_now(Json{{"hook_event_name", "Stop"}, {"session_id", "s1"}});
  EXPECT_FALSE(has_session("s1"));
  // A blocking event gets no card, and is answered at once without decision.
  EXPECT_EQ(send_now(claude_tool("s1", "Bash")), (Json{{"type", "permission_response"}, {"request_id", ""}}));
  EXPECT_TRUE(host_.events_named(events::kPermissionRequest).empty());
  send_now(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s1"}, {"prompt", "again"}});
  EXPECT_TRUE(has_session("s1"));

  // Cursor's session end of an unknown session still dismisses it, silently.
  const size_t emitted = host_.events_named("mewlark:sessions").size();
  send_now(Json{{"source", "cursor"}, {"hook_event_name", "sessionEnd"}, {"session_id", "cursor:z"}});
  EXPECT_TRUE(state_->dismissed_sessions->lock()->contains("cursor:z"));
  EXPECT_EQ(host_.events_named("mewlark:sessions").size(), emitted);
}

TEST_F(HookDispatchTest, QuestionTransports) {
  // Terminal transport (mode unset): one single-choice question is allowed at once.
  auto reply = send_now(ask_user_question("s1", 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("type"), "permission_response");
  EXPECT_EQ(reply->at("allow"), true);
  auto shown = host_.wait_for(events::kQuestionRequest);
  EXPECT_EQ(shown->payload["answer_transport"], "terminal");
  EXPECT_EQ(status_of("s1"), "awaiting");
  // The agent already has its reply, so no relay waits and nothing is kept pending for the card.
  EXPECT_TRUE(state_->pending_requests->lock()->empty());

  // Two questions take the hook transport and wait for the answer.
  auto pending = send(ask_user_question("s2", 2));
  auto card = host_.wait_for(events::kQuestionRequest, 1);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->payload["answer_transport"], "hook");
  const std::string id = card->payload["request_id"];
  // An empty object and a value that is not an object are both refused without using up the
  // request: the valid answer that follows still finds it.
  EXPECT_EQ(respond_to_question(*app_, *state_, {.request_id = id, .answers = Json::object()}).error(),
            "empty question answers");
  EXPECT_EQ(respond_to_question(*app_, *state_, {.request_id = id, .answers = "A"}).error(), "empty question answers");
  // Answers are keyed by the question's index and translated to its text: "0" becomes "Q0?" with
  // "A", a listed option, and "1" becomes "Q1?" with "x", which matches no option and is marked as
  // freeform.
  ASSERT_TRUE(respond_to_question(*app_, *state_, {.request_id = id, .answers = {{"0", "A"}, {"1", "x"}}, .session_id = "s2"}));
  auto answered = pending.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->at("type"), "question_response");
  const Json& input = answered->at("hook_output")["hookSpecificOutput"]["updatedInput"];
  EXPECT_EQ(input["answers"], (Json{{"Q0?", "A"}, {"Q1?", "x"}}));
  EXPECT_EQ(input["answer_sources"], (Json{{"Q0?", "option"}, {"Q1?", "freeform"}}));
  EXPECT_EQ(host_.wait_for(events::kQuestionClear)->payload, (Json{{"request_id", id}, {"session_id", "s2"}}));
  EXPECT_EQ(status_of("s2"), "active");

  // The agent settling the question itself clears the card.
  send_now(Json{{"hook_event_name", "PostToolUse"}, {"tool_name", "AskUserQuestion"}, {"session_id", "s1"}});
  // This clear names the session alone, because the agent's event knows no request id, whereas the
  // clear after an answer names both.
  EXPECT_EQ(host_.wait_for(events::kQuestionClear, 1)->payload, (Json{{"session_id", "s1"}}));
  EXPECT_EQ(status_of("s1"), "active");
}

TEST_F(HookDispatchTest, QuestionFallbacks) {
  // Forces the hook transport, so that even a single question waits for its answer here.
  env_.set("MEWLARK_QUESTION_MODE", "hook");
  std::vector<std::future<std::optional<Json>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(send(ask_user_question("s" + std::to_string(i), 1)));
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(host_.wait_for(events::kQuestionRequest, i));
  // With three questions waiting, a fourth request falls back at once. What the fallback is
  // depends on the event: a question tool is allowed, an elicitation is cancelled in its own
  // document form.
  EXPECT_EQ(send_now(ask_user_question("s7", 1, false, "PermissionRequest"))->at("allow"), true);
  const Json elicitation = {{"hook_event_name", "Elicitation"}, {"session_id", "s8"}, {"message", "Name?"},
                            {"request_id", "r-el"}, {"requested_schema", {{"properties", {{"name", {{"type", "string"}}}}}}}};
  EXPECT_EQ(send_now(elicitation),
            (Json{{"type", "hook_output"}, {"request_id", "r-el"},
                  {"hook_output", {{"hookSpecificOutput", {{"action", "cancel"}, {"hookEventName", "Elicitation"}}}}}}));

  signal_.set();
  for (auto& reply : waiting) EXPECT_EQ(reply.get(), std::nullopt);
  auto timeout = host_.wait_for(events::kQuestionTimeout);
  EXPECT_EQ(timeout->payload["reason"], "helper-disconnected");
  EXPECT_TRUE(timeout->payload.contains("session_id"));

  app_->answer_deadline = 30ms;
  signal_ = ipc::DisconnectSignal(runtime_.io().get_executor());
  EXPECT_EQ(send_now(ask_user_question("s1", 1))->at("allow"), true);  // fallback after the deadline
  EXPECT_EQ(host_.events_named(events::kQuestionTimeout).back().payload["reason"], "user-timeout");
}

TEST_F(HookDispatchTest, ClosingAnswersEveryWaitingRequestWithoutDecision) {
  env_.set("MEWLARK_QUESTION_MODE", "hook");
  const Json codex = {{"source", "codex"}, {"hook_event_name", "PermissionRequest"}, {"session_id", "codex:x"},
                      {"tool_name", "Bash"}, {"tool_input", {{"command", "make"}}}, {"request_id", "r-codex"}};
  const Json elicitation = {{"hook_event_name", "Elicitation"}, {"session_id", "s4"}, {"message", "Name?"},
                            {"request_id", "r-el"}, {"requested_schema", {{"properties", {{"name", {{"type", "string"}}}}}}}};
  // Each request gets a known id, so that its reply can be compared with no_decision_reply for
  // that id.
  Json claude = claude_tool("s1", "Bash");
  claude["request_id"] = "r-claude";
  Json question = ask_user_question("s3", 1);
  question["request_id"] = "r-question";
  std::vector<std::pair<std::string, std::future<std::optional<Json>>>> waiting;
  waiting.emplace_back("r-claude", send(claude));
  waiting.emplace_back("r-codex", send(codex));
  waiting.emplace_back("r-question", send(question));
  waiting.emplace_back("r-el", send(elicitation));
  // Index 1 of each kind means that both permissions and both questions have been shown before
  // closing starts. Four can wait together, so the limit of three does not count the two kinds as
  // one.
  ASSERT_TRUE(host_.wait_for(events::kPermissionRequest, 1));
  ASSERT_TRUE(host_.wait_for(events::kQuestionRequest, 1));

  const PendingAnswered answered = answer_pending_requests_no_decision(*state_);
  EXPECT_EQ(answered.permissions, 2u);
  EXPECT_EQ(answered.questions, 2u);
  // Every kind, Codex's included, gets the reply without a decision (not a deny document, not
  // the question's "allow" fallback).
  for (auto& [id, reply] : waiting) {
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << id;
    EXPECT_EQ(reply.get(), no_decision_reply(id)) << id;
  }
  EXPECT_EQ(no_decision_reply("r"), (Json{{"type", "permission_response"}, {"request_id", "r"}}));
  EXPECT_TRUE(state_->pending_requests->lock()->empty());

  // A blocking request arriving while the application ends is answered at once, without a card.
  claude["request_id"] = "r-late";
  // Closing lasts: the state goes on refusing new blocking requests after the waiting ones have
  // been answered.
  EXPECT_EQ(send_now(claude), no_decision_reply("r-late"));
  EXPECT_EQ(host_.events_named(events::kPermissionRequest).size(), 2u);
}

TEST(QuestionTransport, ModeTable) {
  auto asking = [](std::vector<agents::QuestionItem> items) {
    agents::QuestionRequest question;
    question.questions = std::move(items);
    return question;
  };
  const agents::QuestionRequest one = asking({{.question = "a"}});
  const agents::QuestionRequest multi = asking({{.question = "a", .multi_select = true}});
  const agents::QuestionRequest two = asking({{.question = "a"}, {.question = "b"}});
  const agents::QuestionRequest none = asking({});
  // Holds the question by reference, so the requests built above must outlive the table.
  struct Case {
    std::optional<std::string> mode;
    const agents::QuestionRequest& question;
    bool terminal;
  };
  // Without a mode the question decides: a single choice or no question goes to the terminal, a
  // multiple choice or two questions do not. A mode that is set is compared without regard to case
  // but not trimmed, so "NATIVE" means the terminal and " native" does not.
  const Case cases[] = {{std::nullopt, one, true}, {std::nullopt, multi, false}, {std::nullopt, two, false},
                        {std::nullopt, none, true}, {"NATIVE", one, true},       {" native", one, false},
                        {"terminal", one, true},    {"bar", one, false},         {"direct", one, false}};
  for (const auto& c : cases) {
    // A new environment for each case keeps the mode of one row from reaching the next; it is
    // declared before the scope that uses it and so outlives it.
    FakeEnv env;
    if (c.mode) env.set("MEWLARK_ASKUSERQUESTION_MODE", *c.mode);
    ScopedEnv scoped(env);
    EXPECT_EQ(question_transport_is_terminal(c.question), c.terminal)
        << c.mode.value_or("<unset>") << to_json_compact(agents::to_json(c.question));
  }
}

TEST(Grants, RevokeDeletesStoredRows) {
  testing::TempDir dir;
  auto store = open_storage_at(dir.path() / "mewlark.db");
  ASSERT_TRUE(store);
  auto state = make_app_state({}, *store);
  // The result counts deleted rows, not grants held in memory: without a store it is zero, even
  // though "Bash" was granted.
  EXPECT_EQ(revoke_all_grants(*make_app_state({"Bash"}, nullptr)).value(), 0u);

  // Two answers with remember for the same tool leave one row.
  for (const char* id : {"r1", "r2"}) {
    auto [sender, receiver] = make_oneshot<bool>();
    // The pending entry is made by hand in place of a dispatcher; the answer goes to the sender
    // moved into it, while the receiver stays in scope.
    state->pending_requests->lock()->emplace(id, PendingRequest{.tool = "Bash", .answer = std::move(sender)});
    ASSERT_TRUE(respond_to_permission(*state, {.request_id = id, .allow = true, .remember = true}));
  }
  EXPECT_EQ(load_always_allow_tools(**store).value(), std::set<std::string>{"Bash"});
  // The set loaded above could not show a duplicate, so it is this count of one that proves the
  // second answer added no row.
  EXPECT_EQ(revoke_all_grants(*state).value(), 1u);
  EXPECT_TRUE(state->always_allow_tools->lock()->empty());
  EXPECT_TRUE(load_always_allow_tools(**store).value().empty());
}

}  // namespace
}  // namespace mewlark
