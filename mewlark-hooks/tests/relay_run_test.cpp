// The real mewlark-hook binary against a scripted pipe server: every outcome of a run.

#include <gtest/gtest.h>

#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"
#include "mewlark/hooks/relay.h"
#include "test_support.h"

namespace mewlark::hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProcessResult;
using testing::run_relay;
using testing::RunOptions;
using testing::ScriptedServer;
using testing::TempDir;

// Runs the built relay as a child process and checks what leaves it: exit code, standard output,
// standard error, terminal bytes and the request line that a scripted server receives. The tests
// share no state; each has its own temporary folder, passed to the relay as LOCALAPPDATA, where
// the nonce and the logs live. A server has to be constructed before the run, because its
// constructor writes the nonce and binds the socket, and its requests are read afterwards. In the
// outcome table, `NoListener` leaves a nonce with nobody behind it, and `NoNonce` leaves neither.
enum class Server { Replies, NoListener, NoNonce };

// One row of the outcome table. Rows fill this aggregate by position, so a field that is added or
// moved shifts the meaning of every row below.
struct RelayCase {
  const char* name;
  std::vector<std::string> args;
  json payload;
  // Reply built from the request id; nullopt closes without a reply.
  std::function<std::optional<json>(const std::string& request_id)> reply;
  // Laid over the base variables of `run_relay`, so a key given here replaces the base value.
  std::map<std::string, std::string> extra_env;
  Server server = Server::Replies;
  int exit_code;
  std::optional<json> stdout_doc;  // nullopt: nothing printed
};

// The session id is longer than what the title stamp shows: `sess-1234567890` appears on the
// terminal as `[mk-sess-123]`, its first eight characters.
json bash_call() {
  return {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"session_id", "sess-1234567890"},
          {"tool_input", {{"command", "npm test"}}}};
}

// Carries `conversation_id` and no `session_id`. Most Cursor rows pass no `--source`, so the relay
// has to recognise the agent from this payload alone.
json cursor_shell() {
  return {{"hook_event_name", "beforeShellExecution"}, {"conversation_id", "c1"}, {"command", "rm -rf build"}};
}

// Three answers from one builder: true and false set `allow`, while nullopt sends a reply with the
// right id and no `allow` key, which the relay must treat as no decision. The flag is captured by
// value because the lambda is called long after this function has returned.
auto permission(std::optional<bool> allow) {
  return [allow](const std::string& id) -> std::optional<json> {
    json reply{{"type", "permission_response"}, {"request_id", id}};
    if (allow) reply["allow"] = *allow;
    return reply;
  };
}

std::optional<json> close_without_reply(const std::string&) { return std::nullopt; }

// Keeps "printed nothing" apart from "printed a document". Output must end in a newline, and it is
// compared as parsed JSON, so the order of keys does not matter.
std::optional<json> stdout_document(const std::string& out) {
  if (out.empty()) return std::nullopt;
  EXPECT_EQ(out.back(), '\n');
  return parse_json(out);
}

class RelayOutcome : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayOutcome, ExitCodeAndStandardOutput) {
  const RelayCase& c = GetParam();
  TempDir dir;
  // Declared outside the `if` so that the server lives until the end of the test, through the run
  // and the later look at its requests.
  std::optional<ScriptedServer> server;
  // With `NoNonce` no server object exists, so no nonce file is written. With `NoListener` the
  // object is built with `listen` false: the file is there, but nothing is bound to the pipe name.
  if (c.server != Server::NoNonce)
    server.emplace(dir.path(), [&](const json& request) -> ScriptedServer::Action {
      // Runs on the server's thread. Rows may give `nullptr` for `reply`, and calling an empty
      // `std::function` throws, hence the test before the call.
      auto reply = c.reply ? c.reply(request.value("request_id", "")) : std::nullopt;
      // An empty action makes the server write nothing, so the relay sees the connection end
      // without an answer.
      if (!reply) return {};
      return {reply->dump()};
    }, c.server == Server::Replies);

  ProcessResult r = run_relay(dir, c.args, c.payload, c.extra_env);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(stdout_document(r.out), c.stdout_doc) << r.out;
  // The relay must send exactly one request, even in rows where it needs no answer. `requests(1)`
  // waits, since a fire-and-forget relay may exit before the server thread has read the line.
  if (c.server == Server::Replies) { ASSERT_EQ(server->requests(1).size(), 1u); }
}

// Each message is expected under both a camelCase and a snake_case key, with the same text.
const json kCursorAllow{{"agentMessage", "Mewlark user approved Shell: rm -rf build"},
                        {"agent_message", "Mewlark user approved Shell: rm -rf build"},
                        {"continue", true},
                        {"permission", "allow"}};
// Cursor gets its refusal from this document, not from the exit code: the rows that expect it also
// expect exit code 0, including the one denied by the fallback policy.
const json kCursorDeny{
    {"agentMessage", "Mewlark user denied permission for Shell; do not retry the same call."},
    {"agent_message", "Mewlark user denied permission for Shell; do not retry the same call."},
    {"continue", false},
    {"permission", "deny"},
    {"userMessage", "Mewlark user blocked Shell: rm -rf build"},
    {"user_message", "Mewlark user blocked Shell: rm -rf build"}};
// No user message here, and `continue` stays true: a missing decision must not read as a refusal.
const json kCursorAsk{{"agentMessage", "Mewlark got no decision for Shell: rm -rf build; Cursor asks the user."},
                      {"agent_message", "Mewlark got no decision for Shell: rm -rf build; Cursor asks the user."},
                      {"continue", true},
                      {"permission", "ask"}};

// Outside Cursor, exit code 0 lets the call go on, 2 blocks it, and 99 means the app was reached
// but gave no usable decision. With no app, the fallback variable picks between 0 and 2. The
// Gemini rows expect their document even beside exit code 2. The last argument turns `name` into
// the test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayOutcome,
    ::testing::Values(
        // Claude Code takes a silent exit 0 as no decision and would ask again: the allow is spelt out.
        RelayCase{"allow", {}, bash_call(), permission(true), {}, Server::Replies, 0,
                  json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}}}}},
        RelayCase{"question_in_terminal_exits_silently", {},
                  json{{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}, {"session_id", "s"}},
                  permission(true), {}, Server::Replies, 0, std::nullopt},
        RelayCase{"deny", {}, bash_call(), permission(false), {}, Server::Replies, 2, std::nullopt},
        RelayCase{"no_decision", {}, bash_call(), permission(std::nullopt), {}, Server::Replies, 99, std::nullopt},
        RelayCase{"wrong_request_id", {}, bash_call(),
                  [](const std::string&) -> std::optional<json> {
                    // Allows the call under an id of four characters. The relay's own ids have 32,
                    // so this can never match, and the allow must not count.
                    return json{{"type", "permission_response"}, {"request_id", "0000"}, {"allow", true}};
                  },
                  {}, Server::Replies, 99, std::nullopt},
        RelayCase{"server_closes", {}, bash_call(), close_without_reply, {}, Server::Replies, 99, std::nullopt},
        RelayCase{"question_output", {}, bash_call(),
                  [](const std::string& id) -> std::optional<json> {
                    // The keys are given as b, a and expected as a, b: the relay must pass the
                    // content on, and order is not compared.
                    return json{{"type", "question_response"}, {"request_id", id}, {"hook_output", {{"b", 1}, {"a", 2}}}};
                  },
                  {}, Server::Replies, 0, json{{"a", 2}, {"b", 1}}},
        RelayCase{"no_server_passthrough", {}, bash_call(), nullptr, {}, Server::NoListener, 0, std::nullopt},
        RelayCase{"no_server_fallback_deny", {}, bash_call(), nullptr, {{"MEWLARK_HOOK_FALLBACK", "deny"}},
                  Server::NoListener, 2, std::nullopt},
        RelayCase{"no_nonce_fallback_deny", {}, bash_call(), nullptr, {{"TINDREL_HOOK_FALLBACK", "deny"}},
                  Server::NoNonce, 2, std::nullopt},
        RelayCase{"no_nonce_misspelt_fallback", {}, bash_call(), nullptr, {{"MEWLARK_HOOK_FALLBACK", "Deny"}},
                  Server::NoNonce, 0, std::nullopt},
        RelayCase{"fire_and_forget", {}, json{{"hook_event_name", "PostToolUse"}, {"session_id", "s"}}, nullptr, {},
                  Server::Replies, 0, std::nullopt},
        RelayCase{"gemini", {"--source", "gemini"}, json{{"hook_event_name", "after_tool"}, {"session_id", "g"}},
                  nullptr, {}, Server::Replies, 0, json{{"suppressOutput", true}}},
        RelayCase{"gemini_no_nonce_deny", {"--source=GEMINI"}, json{{"hook_event_name", "AfterTool"}}, nullptr,
                  {{"MEWLARK_HOOK_FALLBACK", "deny"}}, Server::NoNonce, 2, json{{"suppressOutput", true}}},
        RelayCase{"cursor_allow", {}, cursor_shell(), permission(true), {}, Server::Replies, 0, kCursorAllow},
        RelayCase{"cursor_deny", {"--source", "cursor"}, cursor_shell(), permission(false), {}, Server::Replies, 0,
                  kCursorDeny},
        RelayCase{"cursor_ask_without_decision", {}, cursor_shell(), close_without_reply, {}, Server::Replies, 0,
                  kCursorAsk},
        RelayCase{"cursor_fallback_deny", {}, cursor_shell(), nullptr, {{"MEWLARK_HOOK_FALLBACK", "deny"}},
                  Server::NoListener, 0, kCursorDeny}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayRun, SendsTheEnrichedLineWithItsRequestId) {
  TempDir dir;
  std::string seen_id;
  // The reply has to echo the id from the request. Any other id would count as no decision and
  // fail the exit code check below.
  ScriptedServer server(dir.path(), [&](const json& request) -> ScriptedServer::Action {
    seen_id = request.value("request_id", "");
    return {json{{"type", "permission_response"}, {"request_id", seen_id}, {"allow", true}}.dump()};
  });
  ProcessResult r = run_relay(dir, {"--source", "codex"},
                              json{{"hook_event_name", "PermissionRequest"}, {"session_id", " abc "}}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const json& line = requests[0];
  // The surrounding spaces are trimmed and the source is put in front, so ` abc ` becomes
  // `codex:abc`. The stamp checked further down is made from the untrimmed id and keeps its
  // spaces.
  EXPECT_EQ(line["session_id"], "codex:abc");
  EXPECT_EQ(line["source"], "codex");
  EXPECT_EQ(line["agent"], "Codex");
  ASSERT_TRUE(line["request_id"].is_string());
  EXPECT_EQ(line["request_id"].get<std::string>().size(), 32u);
  ASSERT_TRUE(line["mewlark_pid_chain"].is_array());
  EXPECT_GE(line["mewlark_pid_chain"].size(), 2u);
  // No terminal in this run: the stamp is still attempted and described, but never written to
  // standard error, which the agent reads as the hook's message.
  EXPECT_EQ(line["mewlark_stamp_diag"]["attempted"], "[mk- abc ]");
  EXPECT_EQ(line["mewlark_stamp_diag"]["setconsoletitle"], false);
  EXPECT_EQ(r.err, "");
}

// Joins all the files in the log folder, because the file name carries a date the caller would
// otherwise have to know. The `error_code` overload turns a missing folder into empty text instead
// of an exception.
std::string read_hook_log(const TempDir& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.path() / "Mewlark" / "logs", ec))
    text += read_file(e.path()).value_or("");
  return text;
}

// The search resumes one character after each match, so overlapping matches count: `aa` occurs
// twice in `aaa`.
size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Claude Code shows a blocking hook's standard error to the model as the reason for the block:
// it carries plain words, and the title sequence goes to the terminal alone.
TEST(RelayRun, DenialReasonOnStandardErrorTitleOnTheTerminal) {
  TempDir dir;
  // One server serves both runs and decides by the command: `ls` is allowed, and the `npm test` of
  // `bash_call` is denied.
  ScriptedServer server(dir.path(), [](const json& request) -> ScriptedServer::Action {
    bool allow = request["tool_input"]["command"] == "ls";
    return {json{{"type", "permission_response"}, {"request_id", request["request_id"]}, {"allow", allow}}.dump()};
  });
  const std::map<std::string, std::string> quiet{{"MEWLARK_CONSOLE_MIRROR", "0"}};
  // With `pty` the child gets a controlling terminal, while its standard error remains a separate
  // pipe. That is how a title sent to the wrong one of the two would show.
  ProcessResult denied = run_relay(dir, {}, bash_call(), quiet, RunOptions{.pty = true});
  EXPECT_EQ(denied.exit_code, 2);
  EXPECT_EQ(denied.err, "Denied in Mewlark\n");
  EXPECT_EQ(denied.out, "");
  // ESC `]0;` opens a sequence that sets the window title, and BEL closes it.
  EXPECT_NE(denied.tty.find("\x1b]0;[mk-sess-123]\x07"), std::string::npos) << denied.tty;

  json allowed_call = bash_call();
  allowed_call["tool_input"]["command"] = "ls";
  ProcessResult allowed = run_relay(dir, {}, allowed_call, quiet, RunOptions{.pty = true});
  EXPECT_EQ(allowed.exit_code, 0);
  EXPECT_EQ(allowed.err, "");
  EXPECT_NE(allowed.tty.find("\x1b]0;[mk-sess-123]\x07"), std::string::npos) << allowed.tty;

  // A denial by the fallback policy says so.
  TempDir no_app;
  // This folder has no nonce file, so the relay cannot reach an app and the policy decides.
  ProcessResult fallback = run_relay(no_app, {}, bash_call(), {{"MEWLARK_HOOK_FALLBACK", "deny"}});
  EXPECT_EQ(fallback.exit_code, 2);
  EXPECT_EQ(fallback.err, "Denied by Mewlark's fallback policy: Mewlark could not decide\n");
}

// Payload text inside the title sequence could close it and run sequences of its own.
TEST(RelayRun, TerminalGetsNoControlBytesFromThePayload) {
  TempDir dir;
  ScriptedServer server(dir.path(), [](const json& request) -> ScriptedServer::Action {
    return {json{{"type", "permission_response"}, {"request_id", request["request_id"]}, {"allow", true}}.dump()};
  });
  json call = bash_call();
  // The id is cut to eight characters before control characters are dropped. The first eight are
  // `s`, ESC, `]`, `0`, `;`, `p`, `w`, `n`; without the ESC, `s]0;pwn` remains, as expected below.
  // Dropping first would have let the later `[` into the title.
  call["session_id"] = "s\u001b]0;pwn\u0007\u001b[2J";
  // Besides ESC and BEL this holds U+009B, a single character that terminals may take as the start
  // of a control sequence.
  call["tool_input"]["command"] = "echo \u001b]0;evil\u0007\u009b2J";
  ProcessResult r = run_relay(dir, {}, call, {}, RunOptions{.pty = true});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.tty.find("\x1b]0;[mk-s]0;pwn]\x07"), std::string::npos) << r.tty;
  // Only our own title sequences carry ESC or BEL; no other control byte reaches the terminal.
  std::string rest = r.tty;
  // Removes every copy of the expected title, however often it was written, so that the ESC and
  // BEL left over can only come from elsewhere.
  for (size_t at; (at = rest.find("\x1b]0;[mk-s]0;pwn]\x07")) != std::string::npos;)
    rest.erase(at, std::string_view("\x1b]0;[mk-s]0;pwn]\x07").size());
  // The loop variable is unsigned because UTF-8 bytes from 0x80 up would be negative, and fail the
  // comparison, where `char` is signed.
  for (unsigned char c : rest) EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n' || c == '\t') << int(c);
  // U+009B is encoded as the bytes C2 9B. Both are above 0x20, so the loop above lets them pass
  // and the pair needs its own check.
  EXPECT_EQ(rest.find("\xc2\x9b"), std::string::npos);
}

// The policy runs here because the folder has no nonce file. `Deny` differs from `deny` only in
// case, yet it must not block the call.
TEST(RelayRun, UnknownFallbackValueWarnsOnce) {
  TempDir dir;
  ProcessResult r = run_relay(dir, {}, bash_call(), {{"MEWLARK_HOOK_FALLBACK", "Deny"}});
  EXPECT_EQ(r.exit_code, 0);
  const std::string log = read_hook_log(dir);
  EXPECT_EQ(count_of(log, "WARN mewlark_hook: MEWLARK_HOOK_FALLBACK has unknown value; treating as passthrough "
                         "value=\"Deny\""),
            1u)
      << log;
}

// A payload over the stdin cap cannot be sent whole: cut, it is no longer JSON, and would pass as
// a fire-and-forget event. The fallback policy decides instead, and nothing is sent.
TEST(RelayRun, PayloadOverTheCapRunsTheFallbackPolicy) {
  TempDir dir;
  // With a null handler the server records each request and closes without an answer.
  ScriptedServer server(dir.path(), nullptr);
  json write{{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"}, {"session_id", "big"},
             {"tool_input", {{"file_path", "/tmp/x"}, {"content", std::string(1'100'000, 'x')}}}};
  ProcessResult denied = run_relay(dir, {}, write, {{"MEWLARK_HOOK_FALLBACK", "deny"}});
  EXPECT_EQ(denied.exit_code, 2);
  EXPECT_NE(denied.err.find("fallback policy"), std::string::npos);
  // The same payload without the fallback variable: the policy's default lets the call through and
  // prints nothing.
  ProcessResult passed = run_relay(dir, {}, write, {});
  EXPECT_EQ(passed.exit_code, 0);
  EXPECT_EQ(passed.out, "");
  const std::string log = read_hook_log(dir);
  // Both runs write to the log of the same folder, so one record for each run makes two.
  EXPECT_EQ(count_of(log, "stdin over the size cap; payload cannot be sent whole"), 2u) << log;
  // A payload of exactly the cap is still whole and goes out.
  std::string exact = json{{"hook_event_name", "Stop"}, {"pad", ""}}.dump();
  // `exact` is the document with an empty pad. Each `p` adds one byte and needs no escape, so
  // padding by the difference brings the dump to the cap itself.
  json at_cap{{"hook_event_name", "Stop"}, {"pad", std::string(kMaxStdinBytes - exact.size(), 'p')}};
  ASSERT_EQ(at_cap.dump().size(), kMaxStdinBytes);
  // With the policy set to deny, exit code 0 shows that the payload was sent as an event and not
  // handed to the policy.
  EXPECT_EQ(run_relay(dir, {}, at_cap, {{"MEWLARK_HOOK_FALLBACK", "deny"}}).exit_code, 0);
  auto requests = server.requests(1);
  // A single request after three runs also proves that neither oversized payload was sent, even in
  // part.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["hook_event_name"], "Stop");
}

TEST(RelayRun, EmptyAndNonJsonInput) {
  TempDir dir;
  ScriptedServer server(dir.path(), nullptr);
  // The environment is built by hand because `run_relay` always feeds a JSON dump. The user name
  // must be the server's, since both sides derive the pipe name under it.
  std::map<std::string, std::string> env{{"LOCALAPPDATA", dir.path().string()},
                                         {"USERNAME", ScriptedServer::kUser},
                                         {"MEWLARK_HOOK_FALLBACK", "deny"}};
  // Byte-order marks and white space only: nothing to forward.
  auto empty = testing::run_process(MEWLARK_HOOK_BIN, {}, env, {.stdin_text = " \n\xEF\xBB\xBF\xEF\xBB\xBF \t"});
  // Exit code 2 comes from the deny policy, which decides when there is nothing to send.
  EXPECT_EQ(empty.exit_code, 2);
  // Text that is not JSON goes out unchanged and fire-and-forget.
  auto raw = testing::run_process(MEWLARK_HOOK_BIN, {}, env, {.stdin_text = "  not json\n"});
  EXPECT_EQ(raw.exit_code, 0);
  auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // The server stores a line it cannot parse as a JSON string. The expected text has lost the
  // leading spaces and the newline: only the ends are trimmed.
  EXPECT_EQ(requests[0], json("not json"));
  // Invalid UTF-8 is a read failure.
  auto bad = testing::run_process(MEWLARK_HOOK_BIN, {}, env, {.stdin_text = "{\"a\":\"\xff\"}"});
  // The byte FF never occurs in valid UTF-8, so the braces around it do not help and the deny
  // policy answers.
  EXPECT_EQ(bad.exit_code, 2);
  // Still one request: the blank input and the invalid one never reached the server.
  EXPECT_EQ(server.requests(1).size(), 1u);
}

TEST(RelayRun, LogsToTheDailyHookFile) {
  TempDir dir;
  // The debug variable is set to an empty value, which must be enough to turn the copying on.
  ProcessResult r = run_relay(dir, {}, json{{"hook_event_name", "Stop"}}, {{"MEWLARK_HOOK_DEBUG", ""}});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(dir.path() / "Mewlark" / "logs")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  // The name goes on with the date; the prefix checks only the start of the year.
  EXPECT_TRUE(logs[0].filename().string().starts_with("hook.log.20"));
  std::string text = read_file(logs[0]).value_or("");
  EXPECT_NE(text.find("mewlark_hook: hook fired"), std::string::npos);
  EXPECT_NE(text.find("nonce file missing"), std::string::npos);
  // MEWLARK_HOOK_DEBUG copies the records to standard error; standard output stays clean.
  EXPECT_NE(r.err.find("nonce file missing"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// The helpers start on every hook event, so they load no library they can do without: X11 is
// opened only when a lookup reaches the display, fmt is linked in, and the relay needs no ICU
// and links the C++ runtime in (the launcher's agent names need ICU, which loads the runtime).
TEST(HelperPrograms, LoadNoLibraryTheyCanDoWithout) {
  // What both programs must do without. The relay's list starts from a copy and grows.
  const std::vector<std::string> neither = {"libX11", "libXtst", "libxcb", "libfmt"};
  std::vector<std::string> relay = neither;
  relay.push_back("libicu");
#ifndef __SANITIZE_ADDRESS__
  relay.push_back("libstdc++");  // a sanitizer build's runtimes load it themselves
#endif
  // The lists are held by reference, so they have to be declared before this table and outlive it.
  const struct {
    const char* program;
    const std::vector<std::string>& not_loaded;
  } cases[] = {{MEWLARK_HOOK_BIN, relay}, {MEWLARK_CLI_BIN, neither}};
  for (const auto& c : cases) {
    // `ldd` lists what the loader would bring in at start, indirect dependencies included. A
    // library opened later at run time does not appear, which is why X11 on demand passes.
    ProcessResult r = testing::run_process("/usr/bin/ldd", {c.program}, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Matches by substring, so `libicu` covers every library whose name begins that way, whatever
    // its version suffix.
    for (const auto& lib : c.not_loaded)
      EXPECT_EQ(r.out.find(lib), std::string::npos) << c.program << " loads " << lib << ":\n" << r.out;
  }
}

// The mirror under a real pseudo-terminal: the text before the request, the reminder while the
// answer is awaited.
struct MirrorCase {
  const char* name;
  json payload;
  // In order and without line endings; an empty string stands for a blank line.
  std::vector<std::string> expected_lines;
  // Carries its own line endings and is searched for separately from the lines above.
  std::string reminder;
};

class RelayMirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(RelayMirror, WritesTheMirrorToTheTerminal) {
  const MirrorCase& c = GetParam();
  TempDir dir;
  ScriptedServer server(dir.path(), [](const json& request) -> ScriptedServer::Action {
    // Holds the answer back so that the relay is still waiting when the reminder is due. An
    // instant reply could end the run before it is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {json{{"type", "permission_response"}, {"request_id", request["request_id"]}, {"allow", true}}.dump()};
  });
  ProcessResult r = run_relay(dir, {}, c.payload, {}, RunOptions{.pty = true});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  // The terminal is in raw mode and does not turn a newline into CR LF, so the relay has to write
  // both characters itself.
  for (const auto& line : c.expected_lines) expected += line + "\r\n";
  expected = "\r\n" + expected;
  // The lines are searched for as one block, so other output in between would fail the test.
  EXPECT_NE(r.tty.find(expected), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find(c.reminder), std::string::npos) << r.tty;
  // The title stamp reached the terminal too.
  EXPECT_NE(r.tty.find("\x1b]0;[mk-s1]\x07"), std::string::npos);
  auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["mewlark_console_mirror_diag"]["path"], "std CONOUT$");
  // The count written must equal the length of the text, so a partial write fails. The figures
  // travel inside the request, which means the text was written before the request was sent.
  EXPECT_EQ(requests[0]["mewlark_console_mirror_diag"]["write_file_written"],
            requests[0]["mewlark_console_mirror_diag"]["text_bytes"]);
}

// Each row uses session id `s1`, because the test looks for the title `[mk-s1]`. In the permission
// row the ESC is dropped from the command and the harmless `[2J` stays visible. In the question
// row an option may be a plain string or an object, whose detail follows a dash: `2. No - stop
// here`.
INSTANTIATE_TEST_SUITE_P(
    Forms, RelayMirror,
    ::testing::Values(
        MirrorCase{"permission",
                   {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"session_id", "s1"},
                    {"cwd", "/work"}, {"tool_input", {{"command", "npm test\x1b[2J"}}}},
                   {"[Mewlark] Claude needs permission:", "", "Risk: HIGH", "Tool: Bash", "Target: npm test[2J",
                    "CWD: /work", "", "Preview:", "$ npm test[2J", "",
                    "Use Mewlark buttons to continue: Deny / Allow / Always allow Bash."},
                   "\r\n[Mewlark] Permission required: Bash -> npm test[2J\r\n"},
        MirrorCase{"question",
                   {{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}, {"session_id", "s1"},
                    {"tool_input",
                     {{"question", "Deploy now?"},
                      {"options", {"Yes", {{"value", "No"}, {"detail", "stop here"}}}},
                      {"allowFreeform", false}}}},
                   {"[Mewlark] Claude asks:", "", "Deploy now?", "  1. Yes", "  2. No - stop here", "",
                    "Answer in Mewlark to continue."},
                   "\r\n[Mewlark] Claude asks: Deploy now?\r\nAnswer in Mewlark to continue.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mewlark::hooks
