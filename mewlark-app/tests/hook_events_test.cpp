/*
 * Feeds JSON hook messages to apply_hook_event and checks the session record they leave, mostly in
 * the JSON form the page receives. A fixture puts a fake clock, environment and process table in
 * place and makes a new AppState; one helper applies a message, another serialises the stored
 * session and parses it back. A table of rows covers rules that fit a before-and-after pattern,
 * and separate tests cover what does not: the session list, agent identity, anonymous ids, stop
 * times and sub-agents. A derived fixture writes transcript files and checks the reply drawn from
 * them. Session maps sit behind locks, so a test lets go of a guard before it applies another
 * message.
 */
#include "mewlark/app/sessions/hook_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>

#include "mewlark/app/sessions/hook_payload.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/process_table_fake.h"
#include "test_support.h"
#include "mewlark/base/account.h"
#include "mewlark/base/clock_fake.h"
#include "mewlark/base/env_fake.h"

namespace mewlark {
namespace {

namespace fs = std::filesystem;

// The fixture's clock starts here. Expected JSON spells the value out as 1700000000000, so a
// change here must be carried into those texts too.
constexpr int64_t kT0 = 1'700'000'000'000;  // time of the events that set the scene
// The one-second gap shows which message set a time: 1700000000000 comes from the scene,
// 1700000001000 from the message under test.
constexpr int64_t kT1 = kT0 + 1000;         // time of the event under test

// Serves both messages and expected records. Text that does not parse is reported as a failure
// with the text itself, but the test goes on with a null Json, because a gtest ASSERT cannot be
// used in a function that returns a value.
Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// gtest builds a new fixture for each TEST_F, so state and process rows do not pass from test to
// test. Loops inside one test do share the fixture, which is why they clear the maps and reset the
// clock themselves.
class HookEventTest : public ::testing::Test {
 protected:
  HookEventTest()
      : clock_(kT0), scoped_clock_(clock_), env_{{"USERNAME", "ann"}}, scoped_env_(env_), scoped_processes_(processes_) {
    // The terminal host comes from the pid chain: a shell under Windows Terminal.
    add_process(12, 40, "bash.exe");
    // Pid 1 is given no row, so the chain 12, 40 has its last nameable process here.
    add_process(40, 1, "WindowsTerminal.exe");
  }

  // Fields other than these three keep the row's defaults. A test that needs a start time sets it
  // afterwards through processes_.row().
  void add_process(platform::Pid pid, platform::Pid parent, std::string name) {
    platform::FakeProcessTable::Row row;
    row.pid = pid;
    row.parent_pid = parent;
    row.name = std::move(name);
    processes_.add(std::move(row));
  }
  // The parsed Json is a temporary that lasts until the end of this full expression, so it
  // outlives the HookEvent built from it and the call that uses that event.
  void apply(std::string_view message) { apply_hook_event(*state_, agents::HookEvent(parse(message))); }
  // The record as the page receives it.
  Json page_record(const std::string& id) {
    // The guard is held while the record is serialised and released on return, so a caller can
    // apply another message right after. An unknown id gives a null Json instead of a failure,
    // which callers have to tell apart from a record.
    auto sessions = state_->sessions->lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) return Json();
    std::string out;
    // Parsing the text back lets tests compare values without depending on key order or spacing,
    // and also shows that the output is valid JSON.
    append_session_json(out, found->second);
    return parse(out);
  }

  // Declaration order matters from here to state_. Members are built top to bottom and destroyed
  // in reverse, so each scoped override starts after the fake it takes and ends before it. state_
  // stands last so that it is made with the fakes in place and is destroyed while they still are.
  FakeClock clock_;
  ScopedClock scoped_clock_;
  FakeEnv env_;
  ScopedEnv scoped_env_;
  platform::FakeProcessTable processes_;
  platform::ScopedProcessTable scoped_processes_;
  std::shared_ptr<AppState> state_ = make_app_state({}, nullptr);
};

// One rule per row: scene-setting messages at kT0, then the message under test at kT1; the
// record must hold `expect` (a subset of its page JSON) and lack the keys in `absent`.
struct EventCase {
  // Printed through SCOPED_TRACE, so a failed check names its row.
  const char* rule;
  // Applied in order, all at kT0; empty when the rule is about a new record. The row for an idle
  // prompt on a known session relies on this: the session starts at kT0, the prompt arrives at
  // kT1, and lastEventAt must still be 1700000000000.
  std::vector<const char*> before;
  // Must hold a text session_id, since the test finds the record by it. Messages without one have
  // a test of their own.
  const char* message;
  // Keys left out are not checked, but a key that is named must match in full: a "tasks" list is
  // compared with its length, order and members. "{}" checks nothing here and leaves the work to
  // `absent`.
  const char* expect;
  // Tells a missing key from an empty one. After an empty prompt, for example, title and youSay
  // are expected as "" while reply must not appear in the JSON at all.
  std::vector<const char*> absent;
};

// Status and lastRunningEventAt are separate, and several rows pin the difference. In "tool end
// shows the tool and keeps the status", Stop at kT0 leaves the session idle; PostToolUse at kT1
// then sets the reply to "Bash ✓" and lastRunningEventAt to 1700000001000, yet the status stays
// idle. The same event for AskUserQuestion does turn the session active. Agents differ as well: a
// final message leaves a Claude session awaiting, but a Codex session idle. When adding a rule,
// give it a scene whose status differs from the expected one, or the row cannot show a change.
const EventCase kEventCases[] = {
    // A session's start is no work: the agent waits for its first prompt.
    {"new record defaults", {}, R"({"session_id":"s","hook_event_name":"SessionStart"})",
     R"({"id":"s","title":"","agent":"Claude","terminal":"Terminal","status":"idle",
         "createdAt":1700000001000,"lastEventAt":1700000001000,"lastRunningEventAt":0})",
     {"permissionMode", "youSay", "reply", "timeAgo", "pidChain", "tasks", "subagents", "consoleTitle"}},
    {"a Gemini session starts idle", {}, R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"SessionStart"})",
     R"({"status":"idle","lastRunningEventAt":0})", {"reply"}},
    {"a Cursor session starts idle", {}, R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"sessionStart"})",
     R"({"status":"idle","lastRunningEventAt":0})", {"reply"}},
    {"a new record made by a running event runs", {},
     R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Read"})",
     R"({"status":"active","lastRunningEventAt":1700000001000})", {}},
    {"a session's start leaves a running session as it is",
     {R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"go"})"},
     R"({"session_id":"s","hook_event_name":"SessionStart"})", R"({"status":"active","lastRunningEventAt":1700000000000})", {}},
    {"agent and terminal fall back on every event",
     {R"({"session_id":"s","agent":"Codex","terminal":"WezTerm"})"},
     R"({"session_id":"s","hook_event_name":"Whatever"})",
     R"({"agent":"Claude","terminal":"Terminal","lastRunningEventAt":0,"lastEventAt":1700000001000})", {}},
    {"prompt submit takes the first line and starts over",
     {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{"todos":[{"content":"a"}]}})",
      R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Task","tool_use_id":"t1","tool_input":{"description":"d"}})"},
     R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"  first line  \nsecond"})",
     R"({"title":"first line","youSay":"first line","status":"active"})", {"reply", "tasks", "subagents"}},
    {"prompt submit without a prompt keeps the lines",
     {R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"p1"})",
      R"({"session_id":"s","hook_event_name":"Stop","last_assistant_message":"done"})"},
     R"({"session_id":"s","hook_event_name":"UserPromptSubmit"})",
     R"({"title":"p1","youSay":"p1","reply":"done","status":"active"})", {}},
    {"long prompt cuts the title only",
     {}, R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
     R"({"title":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…",
         "youSay":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", {}},
    {"empty prompt empties title and prompt line",
     {R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"old"})",
      R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})"},
     R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":""})",
     R"({"title":"","youSay":""})", {"reply"}},
    {"automatic compaction labels an untitled card",
     {}, R"({"session_id":"s","hook_event_name":"PreCompact","trigger":"auto"})",
     R"({"title":"Auto compact","reply":"Auto compact running…","status":"active"})", {}},
    {"compaction end keeps a title and awaits",
     {R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"Fix bug"})"},
     R"({"session_id":"s","hook_event_name":"PostCompact"})",
     R"({"title":"Fix bug","reply":"/compact complete","status":"awaiting","lastRunningEventAt":1700000000000})", {}},
    {"turn end with a final message awaits",
     {}, R"({"session_id":"s","hook_event_name":"Stop","last_assistant_message":" All done \nDetails"})",
     R"({"reply":"All done","status":"awaiting"})", {}},
    {"turn end without a final message goes idle",
     {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})"},
     R"({"session_id":"s","hook_event_name":"Stop"})", R"({"status":"idle"})", {"reply"}},
    {"Codex turn end shows its message and goes idle",
     {}, R"({"session_id":"codex:1","source":"codex","agent":"Codex","hook_event_name":"Stop","last_assistant_message":"ok"})",
     R"({"reply":"ok","status":"idle"})", {}},
    {"tool end shows the tool and keeps the status",
     {R"({"session_id":"s","hook_event_name":"Stop"})"},
     R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})",
     R"({"reply":"Bash ✓","status":"idle","lastRunningEventAt":1700000001000})", {}},
    {"question tool end makes the session active",
     {R"({"session_id":"s","hook_event_name":"Stop"})"},
     R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"AskUserQuestion"})",
     R"({"reply":"AskUserQuestion ✓","status":"active"})", {}},
    {"task list replaced, entries without content dropped",
     {}, R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite",
             "tool_input":{"todos":[{"content":"a","status":7},{"status":"pending"},{"content":"b","status":"completed","activeForm":"Doing b"}]}})",
     R"({"tasks":[{"content":"a","status":"pending"},{"content":"b","status":"completed","activeForm":"Doing b"}]})", {}},
    {"task list kept when the input has no todos",
     {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{"todos":[{"content":"a"}]}})"},
     R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{}})",
     R"({"tasks":[{"content":"a","status":"pending"}]})", {}},
    {"task list emptied by an empty list",
     {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{"todos":[{"content":"a"}]}})"},
     R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{"todos":[]}})",
     "{}", {"tasks"}},
    {"notification shows its message and awaits",
     {}, R"({"session_id":"s","hook_event_name":"Notification","message":"Claude needs you\nmore"})",
     R"({"reply":"Claude needs you","status":"awaiting"})", {}},
    {"notification without any text clears the reply",
     {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})"},
     R"({"session_id":"s","hook_event_name":"Notification"})", R"({"status":"awaiting"})", {"reply"}},
    {"idle prompt on a known session is not counted",
     {R"({"session_id":"s","hook_event_name":"SessionStart"})"},
     R"({"session_id":"s","hook_event_name":"Notification","notification_type":"idle_prompt","message":"idle"})",
     R"({"status":"awaiting","reply":"idle","lastEventAt":1700000000000})", {}},
    {"idle prompt on a new session is counted",
     {}, R"({"session_id":"s","hook_event_name":"Notification","notification_type":"idle_prompt"})",
     R"({"lastEventAt":1700000001000})", {}},
    {"pid chain keeps non-negative integers",
     {}, R"({"session_id":"s","mewlark_pid_chain":[12,"x",-3,40,1.5]})", R"({"pidChain":[12,40]})", {}},
    {"an empty chain keeps the stored one",
     {R"({"session_id":"s","mewlark_pid_chain":[7]})"}, R"({"session_id":"s","mewlark_pid_chain":[]})",
     R"({"pidChain":[7]})", {}},
    {"earlier product's chain and title are read when ours are absent",
     {}, R"({"session_id":"s","tindrel_pid_chain":[5],"tindrel_console_title":"  [tn-s] x "})",
     R"({"pidChain":[5],"consoleTitle":"  [tn-s] x "})", {}},
    {"a mistyped member hides its alternate",
     {}, R"({"session_id":"s","mewlark_pid_chain":"1","tindrel_pid_chain":[5],"permission_mode":5,"permissionMode":"plan"})",
     "{}", {"pidChain", "permissionMode"}},
    {"permission mode trimmed, alternate name read",
     {R"({"session_id":"s","permission_mode":"  acceptEdits "})"}, R"({"session_id":"s","permissionMode":"plan"})",
     R"({"permissionMode":"plan"})", {}},
    {"event names are case-sensitive",
     {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})"},
     R"({"session_id":"s","hook_event_name":"stop"})", R"({"reply":"Bash ✓","status":"active"})", {}},
    {"context members record the terminal identity",
     {}, R"({"session_id":"s","hook_event_name":"UserPromptSubmit","mewlark_wt_pid":77,"mewlark_wt_hwnd":9,"tindrel_console_hwnd":99})",
     R"({"wtPid":77,"wtHwnd":9,"consoleHwnd":99,"hostKind":"windows-terminal","hostPid":77})", {"weztermPane"}},
    {"WezTerm context members", {},
     R"({"session_id":"s","mewlark_wezterm_pane":"3","mewlark_wezterm_socket":"/run/w"})",
     R"({"weztermPane":"3","weztermSocket":"/run/w","hostKind":"wezterm"})", {"wtPid"}},
    {"the stored pid chain names the host", {},
     R"({"session_id":"s","mewlark_pid_chain":[12,40]})", R"({"hostKind":"windows-terminal","pidChain":[12,40]})", {}},
    // Cursor event lines.
    {"Cursor shell command", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeShellExecution","command":"npm test\n--watch"})",
     R"({"reply":"Shell: npm test","status":"active"})", {}},
    {"Cursor shell command from tool_input", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeShellExecution","tool_input":{"command":"ls"}})",
     R"({"reply":"Shell: ls"})", {}},
    {"Cursor shell without a command", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeShellExecution"})", R"({"reply":"Shell command"})", {}},
    {"Cursor MCP server and tool", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeMCPExecution","server":"gh","tool_name":"search"})",
     R"({"reply":"MCP: gh/search"})", {}},
    {"Cursor MCP server only", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeMCPExecution","tool_input":{"mcp_server":"gh"}})",
     R"({"reply":"MCP: gh"})", {}},
    {"Cursor MCP with nothing", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeMCPExecution"})", R"({"reply":"MCP tool"})", {}},
    {"Cursor tool end skips a blank name", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"postToolUse","tool_name":"  ","tool":"Read"})",
     R"({"reply":"Read ✓","status":"active"})", {}},
    {"Cursor tool end without a name", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"postToolUse"})", R"({"reply":"Tool ✓"})", {}},
    {"Cursor stop without a message", {R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterAgentThought"})"},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"stop"})", R"({"status":"idle"})", {"reply"}},
    {"Cursor response without a message keeps the reply",
     {R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterAgentThought"})"},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterAgentResponse"})",
     R"({"reply":"Thinking","status":"idle"})", {}},
    {"Cursor stop with a message", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"stop","last_assistant_message":"Done\nmore"})",
     R"({"reply":"Done","status":"awaiting"})", {}},
    {"Cursor permission without a subject", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"OnAgentPermission"})",
     R"({"reply":"Permission requested","status":"active"})", {}},
    {"Cursor permission with a command", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"OnAgentPermission","command":"rm -rf x\ny"})",
     R"({"reply":"Permission: rm -rf x"})", {}},
    {"Cursor file edit path cut at 160", {},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterFileEdit","file_path":"/pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"})",
     R"({"reply":"Edit: /ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp…"})", {}},
    {"Cursor read, shell end, MCP end", {R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterShellExecution"})",
                                         R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterMCPExecution"})"},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeReadFile","input":{"path":"a.txt"}})",
     R"({"reply":"Read: a.txt"})", {}},
    {"Cursor prompt", {R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"afterAgentThought"})"},
     R"({"session_id":"cursor:1","source":"cursor","hook_event_name":"beforeSubmitPrompt","prompt":"go"})",
     R"({"youSay":"go","title":"go","status":"active"})", {"reply"}},
    {"Cursor by id prefix whatever the agent", {},
     R"({"session_id":"cursor:2","agent":"Other","hook_event_name":"afterAgentThought"})", R"({"reply":"Thinking"})", {}},
    {"Cursor by source whatever the agent", {},
     R"({"session_id":"x","source":"cursor","agent":"Other","hook_event_name":"beforeReadFile"})",
     R"({"status":"active","reply":"Read file"})", {}},
    // Gemini event lines.
    {"Gemini answer from prompt_response", {},
     R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"AfterAgent","prompt":"q","prompt_response":"A\nB"})",
     R"({"reply":"A","youSay":"q","status":"awaiting"})", {}},
    {"Gemini mistyped final message hides prompt_response",
     {R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"BeforeTool","tool_name":"ls"})"},
     R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"AfterAgent","last_assistant_message":3,"prompt_response":"A"})",
     R"({"reply":"Tool: ls","status":"idle"})", {}},
    {"Gemini compression keeps a title",
     {R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"BeforeAgent","prompt":"Refactor"})"},
     R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"PreCompress"})",
     R"({"title":"Refactor","reply":"Preparing context","status":"active"})", {}},
    {"Gemini compression titles an untitled card", {},
     R"({"session_id":"gemini:1","source":"gemini","hook_event_name":"PreCompress"})", R"({"title":"Gemini"})", {}},
    {"Gemini tool end", {},
     R"({"session_id":"gemini:1","agent":"gemini","hook_event_name":"AfterTool","tool_name":"read_file"})",
     R"({"reply":"read_file ✓","status":"active"})", {}},
};

// A failed EXPECT lets the remaining rows run, while a failed ASSERT ends the whole test, so a row
// whose record is missing hides the rows after it.
TEST_F(HookEventTest, EachRuleChangesTheRecordAsDescribed) {
  for (const EventCase& c : kEventCases) {
    SCOPED_TRACE(c.rule);
    // Rows reuse ids such as "s" and "cursor:1". Without this, "new record defaults" could find a
    // record left by another row. The stop times live in a map of their own, so clearing the
    // sessions does not empty them.
    state_->sessions->lock()->clear();
    state_->codex_stop_times->lock()->clear();
    // The previous row left the clock at kT1, so it has to go back before the scene is set.
    clock_.set_unix_ms(kT0);
    for (const char* before : c.before) apply(before);
    clock_.set_unix_ms(kT1);
    Json message = parse(c.message);
    // Called directly rather than through apply because the parsed message is needed again below
    // for its session id.
    apply_hook_event(*state_, agents::HookEvent(message));
    // The pointer is null when the member cannot be read as text, so it is checked before it is
    // dereferenced.
    const std::string* id = json_text(message, "session_id");
    ASSERT_NE(id, nullptr);
    Json record = page_record(*id);
    // page_record answers null for an unknown id; this stops the test before the member checks use
    // such a value.
    ASSERT_TRUE(record.is_object());
    const Json expect = parse(c.expect);
    // On a non-const object, operator[] adds a null for a key that is not there. A missing
    // expected key therefore fails as null against the value instead of throwing, but it also
    // stays in `record`, so the same key must not be listed in `absent`.
    for (auto& [key, value] : expect.items()) EXPECT_EQ(record[key], value) << key;
    for (const char* key : c.absent) EXPECT_FALSE(record.contains(key)) << key;
    // The card's user is the account's, not the environment's USERNAME ("ann" here).
    EXPECT_EQ(record["user"], account_display_name());
    // The exact number is left open; the check is that the event was given a sequence number above
    // zero. A missing member would make get throw and fail the test.
    EXPECT_GT(record["lastEventSeq"].get<uint64_t>(), 0u);
  }
}

// The relay names every Claude session "Windows Terminal", which names no program here: the
// session says only "Terminal", and the list the page gets also names the terminal the session
// really runs in, read from the host the pid chain leads to.
TEST_F(HookEventTest, TheListNamesTheTerminalTheUserRuns) {
  // In this chain the terminal is not the last process: pids 20 to 24 run hook, claude, bash,
  // xterm, bash, the last being the shell that xterm was started from. Taking the end of the chain
  // would give bash, so the expected "xterm" shows that the chain is searched for a terminal.
  add_process(20, 21, "mewlark-hook");
  add_process(21, 22, "claude");
  add_process(22, 23, "bash");
  add_process(23, 24, "xterm");
  add_process(24, 1, "bash");
  add_process(30, 31, "mewlark-hook");
  add_process(31, 32, "bash");
  // The process is "konsole" but the list is expected to say "Konsole", so the name shown is not
  // just the process name copied over.
  add_process(32, 1, "konsole");
  apply(R"({"session_id":"in-xterm","terminal":"Windows Terminal","mewlark_pid_chain":[20,21,22,23,24]})");
  // Unlike "Windows Terminal", the text "Codex TUI" is kept as the session's terminal; the host
  // found through the chain is listed beside it.
  apply(R"({"session_id":"in-konsole","source":"codex","terminal":"Codex TUI","mewlark_pid_chain":[30,31,32]})");
  apply(R"({"session_id":"in-wt","terminal":"Windows Terminal","mewlark_pid_chain":[12,40]})");
  // Without a chain no host can be found, so terminalName stays out, even though the message
  // itself says "Windows Terminal".
  apply(R"({"session_id":"no-chain","terminal":"Windows Terminal"})");
  auto listed = parse(list_sessions(*state_));
  // Keyed by session id so that the checks do not depend on the order of the list, which matters
  // because the four sessions arrive at the same clock time.
  std::map<std::string, std::pair<Json, Json>> shown;
  // A missing terminalName becomes a null Json here, which is what the "no-chain" expectation
  // compares with.
  for (const Json& s : listed) shown[s["id"]] = {s["terminal"], s.value("terminalName", Json())};
  EXPECT_EQ(shown["in-xterm"], std::make_pair(Json("Terminal"), Json("xterm")));
  EXPECT_EQ(shown["in-konsole"], std::make_pair(Json("Codex TUI"), Json("Konsole")));
  EXPECT_EQ(shown["in-wt"], std::make_pair(Json("Terminal"), Json("Windows Terminal")));
  EXPECT_EQ(shown["no-chain"], std::make_pair(Json("Terminal"), Json()));
}

// The session's agent is what ran its latest hook: as the relay reports it, or, for an older
// relay that reports none, the process its chain names, read where the line arrives.
TEST_F(HookEventTest, TheAgentIsRecordedAsItWasWhenTheHookRan) {
  add_process(20, 21, "mewlark-hook");
  add_process(21, 22, "claude");
  add_process(22, 23, "bash");
  add_process(23, 1, "xterm");
  // Set to kT0 + 500, a time the clock never shows in this test, so the expected start time can
  // have come from the process row and not from the moment the message arrived.
  processes_.row(21)->start_time_ms = 1'700'000'000'500;
  apply(R"({"session_id":"older","mewlark_pid_chain":[20,21,22,23]})");
  // The report disagrees with the process table on purpose: start 5 against 1700000000500, and
  // "/opt/claude" against "claude". Finding the reported values in the record shows that they win
  // over a lookup.
  apply(R"({"session_id":"newer","mewlark_pid_chain":[20,21,22,23],"mewlark_agent":{"pid":21,"start_ms":5,"program":"/opt/claude"}})");
  // With pid 21 gone, the "ended" message still lists it but there is no process left to identify,
  // so no agent is recorded. The two earlier records are checked after the removal too, which
  // shows that their identities were stored on arrival and are not looked up again.
  processes_.remove(21);
  apply(R"({"session_id":"ended","mewlark_pid_chain":[20,21,22,23]})");
  auto sessions = state_->sessions->lock();
  EXPECT_EQ(sessions->at("older").identity.agent, (platform::ProcessIdentity{21, 1'700'000'000'500, "claude"}));
  EXPECT_EQ(sessions->at("newer").identity.agent, (platform::ProcessIdentity{21, 5, "/opt/claude"}));
  EXPECT_EQ(sessions->at("ended").identity.agent, std::nullopt);
}

TEST_F(HookEventTest, MessagesWithoutASessionIdGetTheirOwnAnonymousRecords) {
  apply(R"({"hook_event_name":"UserPromptSubmit","prompt":"one"})");
  // The id is made from the clock in milliseconds, so a step of 1 gives the second message
  // anon-1700000000001 beside anon-1700000000000.
  clock_.advance_ms(1);
  apply(R"({"hook_event_name":"UserPromptSubmit","prompt":"two"})");
  auto sessions = state_->sessions->lock();
  // The count is checked first because at() below throws for an id that is not in the map.
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ(sessions->at("anon-1700000000000").title, "one");
  EXPECT_EQ(sessions->at("anon-1700000000001").title, "two");
}

TEST_F(HookEventTest, CodexStopTimesFollowTurnEndsAndRunningEvents) {
  apply(R"({"session_id":"codex:a","source":"codex","hook_event_name":"Stop"})");
  apply(R"({"session_id":"claude","hook_event_name":"Stop"})");
  // Both sessions have stopped, but just the Codex one is entered, with the clock's time as its
  // value. The guard is a temporary that ends with the statement, so the next apply can take the
  // lock.
  EXPECT_EQ(*state_->codex_stop_times->lock(), (std::unordered_map<std::string, int64_t>{{"codex:a", kT0}}));
  apply(R"({"session_id":"codex:a","agent":"CODEX","hook_event_name":"Notification"})");  // not running
  EXPECT_EQ(state_->codex_stop_times->lock()->size(), 1u);
  // This message gives neither source nor agent, so the session id alone ties it to the stored
  // stop time. A running event removes the entry, which leaves the map empty.
  apply(R"({"session_id":"codex:a","hook_event_name":"PreToolUse"})");
  EXPECT_TRUE(state_->codex_stop_times->lock()->empty());
}

// One call is followed through two messages with the same tool_use_id: the start must create an
// item, and the end must update that item rather than add a second.
TEST_F(HookEventTest, SubagentCallsAreTrackedFromStartToEnd) {
  // The spaces around the description are there to be trimmed: the title is expected as "Explore".
  const char* start = R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Task","tool_use_id":"call-1",
                          "tool_input":{"description":"  Explore  ","subagent_type":"explorer"}})";
  struct Outcome {
    const char* response;
    const char* status;
  };
  // Shows what counts as a failure. An "error" or "errors" member does so by being there, even
  // when it is null or an empty list, and it may sit in tool_response or tool_output. is_error has
  // to be the boolean true; the text "yes" does not count, and neither does a response that is
  // plain text.
  const Outcome outcomes[] = {
      {R"("tool_response":{"is_error":true})", "failed"},
      {R"("tool_response":{"error":null})", "failed"},
      {R"("tool_output":{"errors":[]})", "failed"},
      {R"("tool_response":{"is_error":"yes"})", "completed"},
      {R"("tool_response":"plain text")", "completed"},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.response);
    state_->sessions->lock()->clear();
    apply(start);
    // A missing list or item reads as null here, so the comparison below fails instead of
    // crashing.
    Json item = page_record("s")["subagents"][0];
    EXPECT_EQ(item, parse(R"({"id":"call-1","title":"Explore","kind":"explorer","status":"in_progress","lastEventAt":1700000000000})"));
    // Moves the end away from the start, so that lastEventAt can be seen to change from kT0 to kT0
    // + 5.
    clock_.advance_ms(5);
    // The first part ends in a comma and o.response is a bare member without braces, so the
    // closing brace completes one valid object.
    apply(std::string(R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Task","tool_use_id":"call-1","tool_input":{"description":"Explore"},)") +
          o.response + "}");
    Json list = page_record("s")["subagents"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], o.status);
    // The end's tool_input has no subagent_type. The kind "explorer" from the start must then be
    // gone, which means the end's input replaces it and the two are not merged.
    EXPECT_FALSE(list[0].contains("kind"));
    EXPECT_EQ(list[0]["lastEventAt"], kT0 + 5);
    EXPECT_EQ(page_record("s")["reply"], "Task ✓");
    // The start's expected item spells out kT0, so the 5 ms must be taken back before the next
    // outcome.
    clock_.set_unix_ms(kT0);
  }
}

TEST_F(HookEventTest, SubagentTitlesAndFallbackIds) {
  // Ids computed independently (a separate SipHash-1-3 implementation, keys zero) of the five
  // texts each followed by 0xFF.
  struct IdCase {
    const char* message;
    const char* id;
    const char* title;
  };
  // The ids are fixed texts, so a change in what is hashed shows up here. The titles pin the
  // choice of member: a description wins, "name" serves when there is none, and an empty input
  // gives "Subagent". In the third case the description is blank, and it still hides the "title"
  // member "Plan", so the result is "Subagent" as well.
  const IdCase cases[] = {
      {R"({"session_id":"sess-1","hook_event_name":"PreToolUse","tool_name":"Task",
           "tool_input":{"description":"Explore repo","subagent_type":"Explore","prompt":"find the tests"}})",
       "subagent:bcb480a2338f8fdf", "Explore repo"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Agent","tool_input":{}})", "subagent:b300eb17adf22379", "Subagent"},
      {R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Task","tool_input":{"description":"  ","title":"Plan","agent_type":" "}})",
       "subagent:f79b7ae9771cd784", "Subagent"},
      {R"({"session_id":"codex:x","hook_event_name":"PreToolUse","tool_name":"Task",
           "tool_input":{"name":"Résumé ✓","type":"kind","prompt":"long prompt long prompt long prompt long prompt long prompt long prompt long prompt long prompt long prompt long prompt "}})",
       "subagent:d38b241b0803a1c6", "Résumé ✓"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    // The checks below expect a single record and read whichever comes first, so the previous
    // case's record has to go. Taking the first also suits the second case, which has no
    // session_id to look up.
    state_->sessions->lock()->clear();
    Json message = parse(c.message);
    apply_hook_event(*state_, agents::HookEvent(message));
    // The guard ends with this pass of the loop, before the next pass locks the map to clear it.
    auto sessions = state_->sessions->lock();
    ASSERT_EQ(sessions->size(), 1u);
    const Session& record = sessions->begin()->second;
    ASSERT_EQ(record.subagents.size(), 1u);
    EXPECT_EQ(record.subagents[0].id, c.id);
    EXPECT_EQ(record.subagents[0].title, c.title);
  }
  // Checks the hash apart from the text fed to it: if this fails, look at the hash; if just the
  // ids fail, look at how their text is put together.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);

  // The start and the end of one call without an id update one item.
  state_->sessions->lock()->clear();
  // With no tool_use_id, start and end are matched by the derived id alone. Both carry the same
  // session, tool and input, and the event name differs, so nothing that changes between the two
  // messages may go into that id; otherwise the list would hold two items and the first would stay
  // in progress.
  apply(R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Task","tool_input":{"description":"Plan"}})");
  apply(R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Task","tool_input":{"description":"Plan"}})");
  Json list = page_record("s")["subagents"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "subagent:d528bb27713017d5");
  EXPECT_EQ(list[0]["status"], "completed");
  // A tool input that is not an object still names a sub-agent.
  apply(R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Agent","tool_use_id":"c2","tool_input":"x"})");
  // Index 1 shows that the new call was added after the finished one. A text as tool input offers
  // no description or type, hence the default title and no "kind".
  EXPECT_EQ(page_record("s")["subagents"][1], parse(R"({"id":"c2","title":"Subagent","status":"in_progress","lastEventAt":1700000000000})"));
}

// Checks where the reply of a Notification comes from. The message always carries the text
// "fallback", so that reply means the transcript yielded nothing, and any other reply was read
// from the file.
class TranscriptTest : public HookEventTest {
 protected:
  // Applies a Notification naming `transcript` and returns the reply it leaves.
  Json reply_for(const fs::path& transcript) {
    // Starts from no record, so a reply left by an earlier file cannot be mistaken for this one's.
    state_->sessions->lock()->clear();
    Json message = {{"session_id", "s"}, {"hook_event_name", "Notification"},
                    {"message", "fallback"}, {"transcript_path", transcript.string()}};
    apply_hook_event(*state_, agents::HookEvent(message));
    return page_record("s")["reply"];
  }
  // A failed ASSERT returns from this helper alone; the test body goes on and would then read a
  // file that was not written.
  void write(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(write_file_atomic(dir_.path() / name, bytes).has_value());
  }
  testing::TempDir dir_;
};

TEST_F(TranscriptTest, NotificationReplyComesFromTheLastAssistantRecord) {
  // Two text parts stand around a tool call, and the first has two lines with spaces at both ends.
  // The expected reply is the first line of the first part, trimmed: "Line one", not "Line two" or
  // "tail".
  const std::string assistant =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"  Line one\nLine two "},{"type":"tool_use"},{"type":"text","text":"tail"}]}})";
  // Read from the end, the search must pass an assistant record that has just a tool call, an
  // array that is not a record, and a progress record before it reaches the text. The "\r\n"
  // checks that a carriage return does not spoil the line.
  write("t.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n" + assistant + "\r\n" +
                       R"({"type":"progress"})" "\n[1,2]\n" +
                       R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})" "\n");
  EXPECT_EQ(reply_for(dir_.path() / "t.jsonl"), "Line one");

  // A user record after the answer ends the search: the assistant text before it belongs to an
  // earlier turn. The file also ends without a newline, so its last line must still be seen.
  write("user-last.jsonl", assistant + "\n" + R"({"type":"user","message":{"content":"q"}})");
  EXPECT_EQ(reply_for(dir_.path() / "user-last.jsonl"), "fallback");
  // An unparsable line after the answer stops the search too, so the older text is not shown as if
  // it were the latest.
  write("broken-last.jsonl", assistant + "\n{not json\n");
  EXPECT_EQ(reply_for(dir_.path() / "broken-last.jsonl"), "fallback");
  std::string far = assistant + "\n";
  // Puts 256 skippable records after the answer, making it the 257th line from the end. Getting
  // "fallback" shows that the search gives up before it goes that far back.
  for (int i = 0; i < 256; ++i) far += R"({"type":"progress"})" "\n";
  write("too-far.jsonl", far);
  EXPECT_EQ(reply_for(dir_.path() / "too-far.jsonl"), "fallback");
  // Content may be a plain text instead of a list of parts, and it is trimmed in the same way.
  write("string-content.jsonl", R"({"type":"assistant","message":{"content":"  Plain  "}})");
  EXPECT_EQ(reply_for(dir_.path() / "string-content.jsonl"), "Plain");
  EXPECT_EQ(reply_for(dir_.path() / "missing.jsonl"), "fallback");
  EXPECT_EQ(reply_for(dir_.path()), "fallback");  // a folder is never read
}

// Only a regular file is read, never through a link and never a pipe (which would hold the
// hook's connection); a line a crash left half written costs that line, not the transcript.
TEST_F(TranscriptTest, OnlyARegularFileIsReadAndABadLineIsPassedOver) {
  write("t.jsonl", R"({"type":"assistant","message":{"content":"Finished"}})" "\n");
  // The target holds a readable answer, so "fallback" can just mean that the link was refused, not
  // that the text was missing.
  fs::create_symlink(dir_.path() / "t.jsonl", dir_.path() / "link.jsonl");
  EXPECT_EQ(reply_for(dir_.path() / "link.jsonl"), "fallback");
  // Nothing writes to this pipe, so an ordinary blocking open for reading would wait for a writer
  // without end.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.jsonl").c_str(), 0600), 0);
  ::alarm(30);  // a hang ends the test run instead of stalling it
  // The alarm has to be cancelled after this check, or SIGALRM would end the whole test program
  // during a later test.
  EXPECT_EQ(reply_for(dir_.path() / "pipe.jsonl"), "fallback");
  ::alarm(0);
  // The first line breaks off after two bytes of a three-byte UTF-8 character, leaving its string
  // and object unclosed. It stands before the answer, so a search from the end meets the answer
  // first; in broken-last.jsonl above the bad line comes after it and the reply falls back.
  write("cut.jsonl", "{\"type\":\"progress\",\"x\":\"\xE2\x82\n" R"({"type":"assistant","message":{"content":"Finished"}})" "\n");
  EXPECT_EQ(reply_for(dir_.path() / "cut.jsonl"), "Finished");
}

TEST_F(TranscriptTest, OnlyTheLastMebibyteIsRead) {
  // A long history before the final record: the cut first line of the window is dropped, not
  // taken for an unparsable record.
  std::string big;
  // A filler line is 1029 bytes long: 26 before the padding, 1000 of padding and 3 after it. With
  // a window of one mebibyte and a final record of 54 bytes, the window starts 29 bytes into a
  // filler line, so its first line really is cut. A filler length that divided the window evenly
  // could miss that case.
  const std::string filler = R"({"type":"progress","pad":")" + std::string(1000, 'x') + "\"}\n";
  while (big.size() < 3 * kTranscriptTailBytes) big += filler;
  // Written last so that it lies wholly within the window however much history comes before it.
  big += R"({"type":"assistant","message":{"content":"Finished"}})" "\n";
  write("big.jsonl", big);
  EXPECT_EQ(reply_for(dir_.path() / "big.jsonl"), "Finished");
}

}  // namespace
}  // namespace mewlark
