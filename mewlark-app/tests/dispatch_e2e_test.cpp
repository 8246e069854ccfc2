// The real hook relay against the real pipe server and the dispatcher: the agent's payload on
// the relay's standard input, the card recorded as the page would get it, the user's answer
// through the page's command, and the document and exit code the agent sees.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "dispatch_test_support.h"
#include "mewlark/agents/codex_cli.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/base/env.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/protocol.h"
#include "test_support.h"

namespace mewlark {
namespace {

using namespace std::chrono_literals;
using testing::Child;

constexpr std::string_view kNonce = "0123456789ab4def";

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : relay_env()) env_.set(k, v);
    ASSERT_TRUE(ipc::write_session_nonce(kNonce));
    asio::co_spawn(runtime_.io(), ipc::run_pipe_server(pipe_name_for(kNonce), make_hook_handler(app_, state_)),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    // The server is up once its socket file exists.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!socket_exists() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(socket_exists());
  }
  void TearDown() override {
    asio::post(runtime_.io(), [this] { stop_.emit(asio::cancellation_type::terminal); });
  }

  bool socket_exists() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path(), ec))
      if (entry.path().extension() == ".sock") return true;
    return false;
  }
  std::map<std::string, std::string> relay_env() const {
    return {{"LOCALAPPDATA", dir_.path().string()}, {"HOME", dir_.path().string()}, {"USERNAME", "tester"},
            {"PATH", "/usr/bin:/bin"}, {"MEWLARK_CONSOLE_MIRROR", "0"}};
  }
  std::unique_ptr<Child> relay(const Json& payload, std::vector<std::string> args = {}) {
    auto child = std::make_unique<Child>(testing::built_program("bin/mewlark-hook"), args, relay_env());
    child->write(to_json_compact(payload));
    child->close_stdin();
    return child;
  }
  // The document the relay printed (parsed) and its exit code.
  std::pair<Json, int> finish(Child& child) {
    const std::string out = child.read_rest();
    const int code = child.wait();
    return {parse_json(trim_output(out)).value_or(Json("unparsable: " + out)), code};
  }
  static std::string trim_output(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  testing::TempDir dir_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  testing::RecordingHost host_;
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(AppHandle{host_, host_});
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
  testing::Runtime runtime_;
  asio::cancellation_signal stop_;
};

Json claude_bash(std::string session) {
  return Json{{"hook_event_name", "PreToolUse"}, {"session_id", session}, {"tool_name", "Bash"},
              {"tool_input", {{"command", "make test"}}}, {"cwd", "/tmp"}};
}

TEST_F(RelayEndToEnd, ClaudePermissionAllowAndDeny) {
  for (const bool allow : {true, false}) {
    auto child = relay(claude_bash(allow ? "s-allow" : "s-deny"));
    auto card = host_.wait_for(kPermissionRequestEvent, allow ? 0 : 1);
    ASSERT_TRUE(card) << child->err_text();
    EXPECT_EQ(card->payload["tool"], "Bash");
    EXPECT_EQ(card->payload["agent"], "Claude");
    ASSERT_TRUE(respond_to_permission(*state_, {.request_id = card->payload["request_id"], .allow = allow}));
    auto [document, code] = finish(*child);
    EXPECT_EQ(code, allow ? 0 : 2) << document;
  }
}

TEST_F(RelayEndToEnd, CodexPermissionRequestPrintsTheDecisionDocument) {
  auto child = relay(Json{{"hook_event_name", "PermissionRequest"}, {"session_id", "c1"}, {"tool_name", "Bash"},
                          {"tool_input", {{"command", "rm -rf target"}}}},
                     {"--source", "codex"});
  auto card = host_.wait_for(kPermissionRequestEvent);
  ASSERT_TRUE(card) << child->err_text();
  EXPECT_EQ(card->payload["agent"], "Codex");
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = card->payload["request_id"], .allow = true}));
  auto [document, code] = finish(*child);
  EXPECT_EQ(document, agents::codex_permission_decision(true));
  EXPECT_EQ(code, 0);
}

TEST_F(RelayEndToEnd, CursorBlockingEventGetsItsPermissionReply) {
  auto child = relay(Json{{"hook_event_name", "beforeShellExecution"}, {"conversation_id", "k1"},
                          {"command", "npm publish"}, {"cwd", "/tmp"}},
                     {"--source", "cursor"});
  auto card = host_.wait_for(kPermissionRequestEvent);
  ASSERT_TRUE(card) << child->err_text();
  EXPECT_EQ(card->payload["agent"], "Cursor");
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = card->payload["request_id"], .allow = false}));
  auto [document, code] = finish(*child);
  EXPECT_EQ(code, 0);  // Cursor reads its decision from the document
  EXPECT_EQ(document.value("permission", ""), "deny") << document;
}

TEST_F(RelayEndToEnd, AskUserQuestionThroughTheHook) {
  env_.set("MEWLARK_QUESTION_MODE", "hook");
  auto child = relay(Json{{"hook_event_name", "PreToolUse"}, {"session_id", "s-q"}, {"tool_name", "AskUserQuestion"},
                          {"tool_input", {{"questions", {{{"question", "Which?"}, {"options", {{{"label", "One"}}, {{"label", "Two"}}}}}}}}}});
  auto card = host_.wait_for(kQuestionRequestEvent);
  ASSERT_TRUE(card) << child->err_text();
  EXPECT_EQ(card->payload["answer_transport"], "hook");
  ASSERT_TRUE(respond_to_question(*app_, *state_, {.request_id = card->payload["request_id"], .answers = {{"0", "Two"}}}));
  auto [document, code] = finish(*child);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(document["hookSpecificOutput"]["updatedInput"]["answers"], (Json{{"Which?", "Two"}})) << document;
  EXPECT_EQ(document["systemMessage"], "Mewlark answered AskUserQuestion: Which? -> Two");
}

TEST_F(RelayEndToEnd, ElicitationAcceptedWithContent) {
  auto child = relay(Json{{"hook_event_name", "Elicitation"}, {"session_id", "s-e"}, {"mcp_server_name", "db"},
                          {"message", "Your name?"},
                          {"requested_schema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}});
  auto card = host_.wait_for(kQuestionRequestEvent);
  ASSERT_TRUE(card) << child->err_text();
  ASSERT_TRUE(respond_to_question(*app_, *state_, {.request_id = card->payload["request_id"], .answers = {{"0", "Ann"}}}));
  auto [document, code] = finish(*child);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(document["hookSpecificOutput"]["action"], "accept") << document;
  EXPECT_EQ(document["hookSpecificOutput"]["content"], (Json{{"name", "Ann"}}));
}

TEST_F(RelayEndToEnd, RelayKilledWhileWaitingWithdrawsTheCard) {
  auto child = relay(claude_bash("s-gone"));
  auto card = host_.wait_for(kPermissionRequestEvent);
  ASSERT_TRUE(card) << child->err_text();
  child->kill_now();
  child->wait();
  auto timeout = host_.wait_for(kPermissionTimeoutEvent);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->payload, (Json{{"request_id", card->payload["request_id"]}, {"reason", "helper-disconnected"}}));
  EXPECT_TRUE(state_->pending_permissions->lock()->empty());
}

}  // namespace
}  // namespace mewlark
