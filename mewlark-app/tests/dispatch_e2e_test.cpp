// The real hook relay against the real pipe server and the dispatcher: the agent's payload on
// the relay's standard input, the card recorded as the page would get it, the user's answer
// through the page's command, and the document and exit code the agent sees.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "dispatch_test_support.h"
#include "mewlark/agents/codex_cli.h"
#include "mewlark/app/commands/integration_commands.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/base/env.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/hooks/relay.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/base/env_fake.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/host.h"
#include "private_xvfb.h"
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
  // Like finish, but a relay still waiting after `limit` is killed (exit code 137) instead of
  // holding the test for the relay's whole deadline.
  std::pair<Json, int> finish_within(Child& child, std::chrono::milliseconds limit) {
    const std::string out = child.read_rest(limit);
    child.kill_now();  // no effect once it has exited on its own
    const int code = child.wait();
    return {parse_json(trim_output(out)).value_or(Json(out)), code};
  }
  std::string status_of(const std::string& session) {
    auto sessions = state_->sessions->lock();
    auto found = sessions->find(session);
    return found == sessions->end() ? std::string("(none)") : std::string(session_status_text(found->second.status));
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
  // Outlives the runtime: the server task may still arm a wait on its slot until the runtime's
  // thread has stopped.
  asio::cancellation_signal stop_;
  testing::Runtime runtime_;
};

Json claude_bash(std::string session) {
  return Json{{"hook_event_name", "PreToolUse"}, {"session_id", session}, {"tool_name", "Bash"},
              {"tool_input", {{"command", "make test"}}}, {"cwd", "/tmp"}};
}

TEST_F(RelayEndToEnd, ClaudePermissionAllowAndDeny) {
  for (const bool allow : {true, false}) {
    auto child = relay(claude_bash(allow ? "s-allow" : "s-deny"));
    auto card = host_.wait_for(events::kPermissionRequest, allow ? 0 : 1);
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
  auto card = host_.wait_for(events::kPermissionRequest);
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
  auto card = host_.wait_for(events::kPermissionRequest);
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
  auto card = host_.wait_for(events::kQuestionRequest);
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
  auto card = host_.wait_for(events::kQuestionRequest);
  ASSERT_TRUE(card) << child->err_text();
  ASSERT_TRUE(respond_to_question(*app_, *state_, {.request_id = card->payload["request_id"], .answers = {{"0", "Ann"}}}));
  auto [document, code] = finish(*child);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(document["hookSpecificOutput"]["action"], "accept") << document;
  EXPECT_EQ(document["hookSpecificOutput"]["content"], (Json{{"name", "Ann"}}));
}

TEST_F(RelayEndToEnd, RelayKilledWhileWaitingWithdrawsTheCard) {
  auto child = relay(claude_bash("s-gone"));
  auto card = host_.wait_for(events::kPermissionRequest);
  ASSERT_TRUE(card) << child->err_text();
  child->kill_now();
  child->wait();
  auto timeout = host_.wait_for(events::kPermissionTimeout);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->payload, (Json{{"request_id", card->payload["request_id"]}, {"reason", "helper-disconnected"}}));
  EXPECT_TRUE(state_->pending_requests->lock()->empty());
}

// Requests that get no card are answered "no decision" at once: the relay exits 99 (the agent
// asks in its own terminal) instead of waiting out its 600 s deadline, and the session is not
// shown as waiting for the user.
TEST_F(RelayEndToEnd, BlockingRequestWithoutACardIsAnsweredAtOnce) {
  // Three cards fill the cap; the fourth request is turned away.
  std::vector<std::unique_ptr<Child>> holding;
  for (int i = 0; i < 3; ++i) {
    holding.push_back(relay(claude_bash("s-held-" + std::to_string(i))));
    ASSERT_TRUE(host_.wait_for(events::kPermissionRequest, static_cast<size_t>(i))) << holding.back()->err_text();
  }
  {
    auto fourth = relay(claude_bash("s-fourth"));
    auto [document, code] = finish_within(*fourth, 10s);
    EXPECT_EQ(code, 99) << fourth->err_text();
    EXPECT_NE(status_of("s-fourth"), "awaiting");
    EXPECT_EQ(host_.events_named(events::kPermissionRequest).size(), 3u);
  }
  for (auto& child : holding) child->kill_now();
  for (auto& child : holding) child->wait();

  // A dismissed (ended) session, and payloads the normalisers reject.
  state_->dismissed_sessions->lock()->insert("s-ended");
  state_->dismissed_sessions->lock()->insert("codex:s-ended");  // the relay names Codex sessions so
  const struct {
    const char* name;
    Json payload;
    std::vector<std::string> args;
  } cases[] = {
      {"ended session", claude_bash("s-ended"), {}},
      {"ended codex session",
       Json{{"hook_event_name", "PermissionRequest"}, {"session_id", "s-ended"}, {"tool_name", "Bash"}},
       {"--source", "codex"}},
      {"question without questions",
       Json{{"hook_event_name", "PreToolUse"}, {"session_id", "s-bad-q"}, {"tool_name", "AskUserQuestion"},
            {"tool_input", {{"questions", Json::array()}}}},
       {}},
      {"question twin without questions",
       Json{{"hook_event_name", "PermissionRequest"}, {"session_id", "s-bad-p"}, {"tool_name", "AskUserQuestion"},
            {"tool_input", {{"questions", Json::array()}}}},
       {}},
  };
  env_.set("MEWLARK_QUESTION_MODE", "hook");
  for (const auto& c : cases) {
    auto child = relay(c.payload, c.args);
    auto [document, code] = finish_within(*child, 10s);
    EXPECT_EQ(code, 99) << c.name << ": " << document << child->err_text();
    EXPECT_NE(status_of(json_text(c.payload, "session_id") ? *json_text(c.payload, "session_id") : ""), "awaiting")
        << c.name;
  }
  EXPECT_TRUE(host_.events_named(events::kQuestionRequest).empty());
}

// While no page can show a request (the bar's page gone past its grace), a request that needs the
// user is answered "no decision" at once, as when the application is not running: the relay exits
// 99 and the agent asks in its own prompt. A question too: never the answer of a question nobody
// saw. One already waiting when the page goes is answered the same way once the grace is over; a
// page back within its grace keeps it waiting for the user.
TEST_F(RelayEndToEnd, WithNoPageToShowThemBlockingRequestsAreAnsweredWithoutDecision) {
  env_.set("MEWLARK_QUESTION_MODE", "hook");
  const Json question = {{"hook_event_name", "PreToolUse"}, {"session_id", "s-unseen-q"}, {"tool_name", "AskUserQuestion"},
                         {"tool_input", {{"questions", {{{"question", "Which?"}, {"options", {{{"label", "One"}}}}}}}}}};
  app_->page->page_down(0ms);
  for (const Json& payload : {claude_bash("s-unseen"), question}) {
    auto child = relay(payload);
    auto [document, code] = finish_within(*child, 10s);
    EXPECT_EQ(code, 99) << payload << document << child->err_text();
    EXPECT_NE(status_of(*json_text(payload, "session_id")), "awaiting");
  }
  EXPECT_TRUE(host_.events_named(events::kPermissionRequest).empty());
  EXPECT_TRUE(host_.events_named(events::kQuestionRequest).empty());

  // Back within its grace: the request waits for the user, who decides it.
  app_->page->page_up();
  auto kept = relay(claude_bash("s-kept"));
  auto card = host_.wait_for(events::kPermissionRequest);
  ASSERT_TRUE(card) << kept->err_text();
  app_->page->page_down(10s);
  app_->page->page_up();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(respond_to_permission(*state_, {.request_id = card->payload["request_id"], .allow = true}));
  EXPECT_EQ(finish_within(*kept, 10s).second, 0) << kept->err_text();

  // Waiting when the page goes: answered once the grace is over, its card withdrawn.
  auto waiting_permission = relay(claude_bash("s-left"));
  ASSERT_TRUE(host_.wait_for(events::kPermissionRequest, 1)) << waiting_permission->err_text();
  auto waiting = relay(question);
  auto shown = host_.wait_for(events::kQuestionRequest);
  ASSERT_TRUE(shown) << waiting->err_text();
  app_->page->page_down(300ms);
  for (Child* child : {waiting_permission.get(), waiting.get()}) {
    auto [document, code] = finish_within(*child, 10s);
    EXPECT_EQ(code, 99) << document << child->err_text();
  }
  for (const auto event : {events::kPermissionTimeout, events::kQuestionTimeout}) {
    auto withdrawn = host_.wait_for(event);
    ASSERT_TRUE(withdrawn) << event;
    EXPECT_EQ(withdrawn->payload["reason"], "no-page");
  }
  const QuestionAnswer late{.request_id = shown->payload["request_id"], .answers = {{"Which?", "One"}}};
  EXPECT_FALSE(respond_to_question(*app_, *state_, late).has_value()) << "the withdrawn question still took an answer";
  EXPECT_TRUE(state_->pending_requests->lock()->empty());
}

// What the relay logs is the user's alone: the logs folder 0700, the day's file 0600.
TEST_F(RelayEndToEnd, RelayLogIsTheOwnersAlone) {
  auto child = relay(Json{{"hook_event_name", "Stop"}, {"session_id", "s-log"}});
  auto [document, code] = finish_within(*child, 10s);
  ASSERT_EQ(code, 0) << child->err_text();
  const std::filesystem::path logs = dir_.path() / "Mewlark" / "logs";
  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (!entry.path().filename().string().starts_with("hook.log.")) continue;
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  EXPECT_EQ(files, 1);
}

// The application's deadline ends before the relay's: its time-out answer reaches the agent.
TEST_F(RelayEndToEnd, CardTimeOutReachesTheRelay) {
  EXPECT_EQ(kRelayReplyDeadline, hooks::kReplyDeadline);
  const AppHandle fresh{host_, host_};
  EXPECT_LT(fresh.answer_deadline, std::chrono::milliseconds(hooks::kReplyDeadline));

  app_->answer_deadline = 200ms;
  env_.set("MEWLARK_QUESTION_MODE", "hook");
  auto permission = relay(claude_bash("s-late"));
  auto [permission_document, permission_code] = finish_within(*permission, 10s);
  EXPECT_EQ(permission_code, 99) << permission->err_text();
  EXPECT_EQ(host_.wait_for(events::kPermissionTimeout)->payload["reason"], "user-timeout");

  auto question = relay(Json{{"hook_event_name", "PreToolUse"}, {"session_id", "s-late-q"}, {"tool_name", "AskUserQuestion"},
                             {"tool_input", {{"questions", {{{"question", "Which?"}, {"options", {{{"label", "One"}}}}}}}}}});
  auto [question_document, question_code] = finish_within(*question, 10s);
  EXPECT_EQ(question_code, 0) << question->err_text();  // the fallback lets the agent ask itself
  EXPECT_EQ(host_.wait_for(events::kQuestionTimeout)->payload["reason"], "user-timeout");
}


// A program of the same user that connects to the pipe and sends a line naming another process
// as its agent gets no key typed there: the chain and the agent a line names must be its sender's
// own. The other process is a stand-in in front of a real tmux pane that logs every byte it reads.
// The same line handed to the dispatcher directly, where no sender is to be proven, does get the
// answer typed: the proof alone stops it.
TEST_F(RelayEndToEnd, ALineNamingAnotherProcessAsItsAgentGetsNoKeyTypedThere) {
  if (::access("/usr/bin/tmux", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no tmux or python3";
  const std::filesystem::path dir = dir_.path();
  std::ofstream(dir / "reader.py") << "import os, sys, tty\n"
                                      "tty.setraw(0)\n"
                                      "log = open(sys.argv[1] + '.in', 'ab', 0)\n"
                                      "open(sys.argv[1] + '.part', 'w').write(str(os.getpid()))\n"
                                      "os.rename(sys.argv[1] + '.part', sys.argv[1] + '.pid')\n"
                                      "while True:\n"
                                      "    b = os.read(0, 1)\n"
                                      "    if not b:\n        break\n"
                                      "    log.write(b)\n";
  const std::string tmux_socket = (dir / "tmux.sock").string();
  const std::string victim = (dir / "victim").string();
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}};
  Child({"/usr/bin/tmux"}, {"-S", tmux_socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                           "exec /usr/bin/python3 " + (dir / "reader.py").string() + " " + victim},
        env)
      .wait();
  const std::unique_ptr<const std::string, void (*)(const std::string*)> server_guard(&tmux_socket, [](const std::string* s) {
    Child({"/usr/bin/tmux"}, {"-S", *s, "kill-server"}, {{"PATH", "/usr/bin:/bin"}}).wait();
  });
  platform::Pid pid = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; !(std::ifstream(victim + ".pid") >> pid);) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the stand-in did not start";
    std::this_thread::sleep_for(20ms);
  }
  const auto agent = platform::process_identity(platform::process_table(), pid);
  ASSERT_TRUE(agent);
  std::string pipe_socket;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".sock" && entry.path() != tmux_socket) pipe_socket = entry.path().string();
  ASSERT_FALSE(pipe_socket.empty());
  const auto received = [&] {
    std::ifstream in(victim + ".in");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  struct Case {
    const char* name;
    bool through_pipe;
  };
  for (const Case c : {Case{"sent through the pipe by another program", true}, Case{"handed to the dispatcher directly", false}}) {
    SCOPED_TRACE(c.name);
    const std::string session = c.through_pipe ? "spoof-pipe" : "spoof-direct";
    const Json line{{"hook_event_name", "UserPromptSubmit"}, {"session_id", session}, {"prompt", "hi"}, {"cwd", "/tmp"},
                    {"mewlark_pid_chain", terminal::ancestor_pid_chain(pid)},
                    {"mewlark_agent", {{"pid", agent->pid}, {"start_ms", agent->start_ms.value_or(0)}, {"program", agent->program}}},
                    {"mewlark_tmux", tmux_socket + ",1,0"}, {"mewlark_tmux_pane", "%0"}};
    if (c.through_pipe) {
      Child sender({"/usr/bin/python3"},
                   {"-c", "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                          "s.sendall(sys.argv[2].encode() + b'\\n')\ns.close()\n",
                    pipe_socket, to_json_compact(line)},
                   env);
      EXPECT_EQ(sender.wait(), 0) << sender.err_text();
      for (auto end = std::chrono::steady_clock::now() + 10s; status_of(session) == "(none)";) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the line made no card";
        std::this_thread::sleep_for(20ms);
      }
    } else {
      runtime_.spawn(make_hook_handler(app_, state_)(line, ipc::DisconnectSignal(runtime_.io().get_executor()))).get();
    }
    std::optional<terminal::AnswerOutcome> answered;
    terminal::answer_question_in_terminal({session, 1, 3, std::nullopt}, app_route_services(state_), {},
                                          [&](terminal::AnswerOutcome outcome) { answered = std::move(outcome); });
    ASSERT_TRUE(answered);
    if (c.through_pipe) {
      ASSERT_FALSE(*answered);
      EXPECT_NE(answered->error().find("not proven"), std::string::npos) << answered->error();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(received(), "") << "a key reached the process the line named";
    } else {
      ASSERT_TRUE(*answered) << answered->error();
      for (auto end = std::chrono::steady_clock::now() + 10s; received() != "2";) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << received();
        std::this_thread::sleep_for(20ms);
      }
    }
  }
}

// Two xterms on a private X server. In the first the session's agent (a stand-in that runs the real
// relay, then waits) is in front. In the second a program of the same user, in front of its own
// shell, sends lines for that session through the pipe with its own, proven, chain and its parent
// shell named as the agent. While the agent runs, those lines do not move the session's terminal,
// and End ends the agent's xterm, never the other. Once the agent has ended, such a line may move
// the session (a resume), but the shell it names is never taken for the agent, and End there ends
// nothing.
TEST_F(RelayEndToEnd, ALineFromAnotherTerminalNeverMovesALiveSessionNorMakesItsShellTheAgent) {
  if (::access("/usr/bin/xterm", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0 ||
      !testing::PrivateXvfb::installed())
    GTEST_SKIP() << "no xterm, python3 or Xvfb";
  testing::PrivateXvfb x;
  ASSERT_TRUE(x.ok());
  const std::filesystem::path dir = dir_.path();
  const std::string session = "spoofed-session";
  std::string pipe_socket;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".sock") pipe_socket = entry.path().string();
  ASSERT_FALSE(pipe_socket.empty());
  std::ofstream(dir / "agent.py")
      << "import json, os, subprocess, sys, time\n"
         "subprocess.run([sys.argv[2]], input=json.dumps({'hook_event_name': 'UserPromptSubmit', 'session_id': '"
      << session << "', 'prompt': 'real', 'cwd': '/tmp'}).encode(), stdout=subprocess.DEVNULL)\n"
                    "open(sys.argv[1] + '.part', 'w').write(str(os.getpid()))\n"
                    "os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
                    "while True:\n    time.sleep(1)\n";
  // Sends each line-N.json that appears, as it is, through the pipe.
  std::ofstream(dir / "other.py") << "import glob, os, socket, sys, time\n"
                                     "open(sys.argv[1] + '.part', 'w').write(str(os.getpid()))\n"
                                     "os.rename(sys.argv[1] + '.part', sys.argv[1] + '.pid')\n"
                                     "while True:\n"
                                     "    for f in sorted(glob.glob(sys.argv[1] + '-line-*.json')):\n"
                                     "        s = socket.socket(socket.AF_UNIX)\n"
                                     "        s.connect(sys.argv[2])\n"
                                     "        s.sendall(open(f, 'rb').read() + b'\\n')\n"
                                     "        s.close()\n"
                                     "        os.rename(f, f + '.sent')\n"
                                     "    time.sleep(0.05)\n";
  std::map<std::string, std::string> env = relay_env();
  env["DISPLAY"] = x.display();
  const auto xterm = [&](const std::string& name, const std::string& command) {
    std::ofstream(dir / (name + ".rc")) << "set -m\n" << command << "\n";
    return std::make_unique<Child>("/usr/bin/xterm", std::vector<std::string>{"-e", "bash", "--noprofile", "--rcfile",
                                                                                (dir / (name + ".rc")).string(), "-i"},
                                   env);
  };
  const auto pid_in = [&](const std::filesystem::path& file) {
    platform::Pid pid = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; !(std::ifstream(file) >> pid);) {
      if (std::chrono::steady_clock::now() > end) return platform::Pid{0};
      std::this_thread::sleep_for(20ms);
    }
    return pid;
  };
  const auto alive = [](platform::Pid pid) { return platform::process_table().entry(pid).has_value(); };
  const auto identity = [&] {
    auto sessions = state_->sessions->lock();
    auto found = sessions->find(session);
    return found == sessions->end() ? terminal::TerminalIdentity{} : found->second.identity;
  };
  const auto said = [&](const std::string& prompt) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        auto sessions = state_->sessions->lock();
        if (auto found = sessions->find(session); found != sessions->end() && found->second.you_say == prompt) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  auto agent_term = xterm("agent", "python3 " + (dir / "agent.py").string() + " " + (dir / "agent.pid").string() + " " +
                                       testing::built_program("bin/mewlark-hook"));
  const platform::Pid agent = pid_in(dir / "agent.pid");
  ASSERT_NE(agent, 0u) << agent_term->err_text();
  ASSERT_TRUE(said("real"));
  const terminal::TerminalIdentity recorded = identity();
  ASSERT_TRUE(recorded.agent);
  ASSERT_EQ(recorded.agent->pid, agent);
  auto other_term = xterm("other", "python3 " + (dir / "other.py").string() + " " + (dir / "other").string() + " " +
                                       pipe_socket);
  const platform::Pid other = pid_in(dir / "other.pid");
  ASSERT_NE(other, 0u) << other_term->err_text();
  const terminal::PidChain other_chain = terminal::ancestor_pid_chain(other);
  ASSERT_GE(other_chain.size(), 3u);
  const platform::Pid other_shell = other_chain.at(1);  // bash, leading the other xterm's session
  ASSERT_EQ(platform::process_table().groups(other_shell)->session, other_shell);
  const auto send = [&](int n, const std::string& prompt) {
    const auto shell = platform::process_identity(platform::process_table(), other_shell);
    if (!shell) return false;
    const Json line{{"hook_event_name", "UserPromptSubmit"}, {"session_id", session}, {"prompt", prompt},
                    {"cwd", "/tmp"}, {"mewlark_pid_chain", other_chain},
                    {"mewlark_agent", {{"pid", shell->pid}, {"start_ms", shell->start_ms.value_or(0)}, {"program", shell->program}}}};
    const std::string file = (dir / ("other-line-" + std::to_string(n) + ".json")).string();
    std::ofstream(file + ".part") << to_json_compact(line);
    std::filesystem::rename(file + ".part", file);
    return said(prompt);
  };
  const auto end_session = [&] {
    return terminal::dismiss_session(session, app_route_services(state_), app_dismiss_services(app_, state_));
  };

  // The agent runs: the line leaves the session's terminal as it was, and End ends the agent's xterm.
  ASSERT_TRUE(send(1, "from the other terminal"));
  EXPECT_EQ(identity().pid_chain, recorded.pid_chain);
  EXPECT_TRUE(identity() == recorded) << "a line from another chain moved the session of a running agent";
  const platform::Pid agent_shell = platform::process_table().parent_of(agent).value_or(0);
  const auto ended = end_session();
  ASSERT_TRUE(ended) << ended.error();
  const auto gone = [&](platform::Pid pid) {
    for (auto end = std::chrono::steady_clock::now() + 10s; alive(pid); std::this_thread::sleep_for(20ms))
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  };
  EXPECT_TRUE(gone(agent) && gone(agent_shell)) << "the agent's tab stayed";
  EXPECT_TRUE(alive(other_shell) && alive(other)) << "End reached the other xterm";

  // The agent has ended: the next line moves the session, but its shell is not the agent.
  ASSERT_TRUE(send(2, "again from the other terminal"));
  const terminal::TerminalIdentity moved = identity();
  EXPECT_EQ(moved.pid_chain, other_chain);
  EXPECT_FALSE(moved.agent && moved.agent->pid == other_shell) << "the shell leading its terminal was taken as agent";
  const auto refused = end_session();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("leading its terminal's session"), std::string::npos) << refused.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(other_shell) && alive(other)) << "End reached the other xterm";
}

// The relay's own lines are proven its own, also those of events that wait for nothing, whose
// relay ends right after its line: the sender is read as it connects.
TEST_F(RelayEndToEnd, TheRelaysOwnLinesAreProvenAlsoWhenItEndsAtOnce) {
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    auto child = relay(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "own-" + std::to_string(i)},
                            {"prompt", "hi"}, {"cwd", "/tmp"}});
    EXPECT_EQ(finish_within(*child, 10s).second, 0) << child->err_text();
  }
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = "own-" + std::to_string(i);
    std::optional<std::string> unproven = "(no card)";
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        auto sessions = state_->sessions->lock();
        if (auto found = sessions->find(id); found != sessions->end()) {
          unproven = found->second.identity.unproven;
          EXPECT_FALSE(found->second.identity.pid_chain.empty()) << id;
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(unproven, std::nullopt) << id;
  }
}

}  // namespace
}  // namespace mewlark
