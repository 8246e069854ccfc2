// Claude Code transcripts: summaries of fixture files, the merge rules, placeholder adoption at
// the 30-minute edge and the scanner's pass over a profile folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/claude_transcripts.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/base/clock_fake.h"

namespace mewlark::discovery {
namespace {

using testing::DiscoveryFixture;

const std::filesystem::path kFixtures = std::filesystem::path(MEWLARK_APP_TEST_FIXTURES) / "discovery";
constexpr int64_t k1000 = 1797242400000;  // 2026-12-14T10:00:00Z

std::string fixture(std::string_view name) { return read_file(kFixtures / name).value(); }

struct ParseCase {
  std::string name;
  std::string text;
  int64_t modified_ms;
  int64_t now;
  ClaudeTranscriptSummary expected;
};

TEST(ClaudeTranscriptParseTest, SummarisesTitlesStatusesAndReplies) {
  const std::vector<ParseCase> cases = {
      {"tool result after a tool use: active with the tool's detail",
       fixture("claude_tool_use.jsonl"), k1000 + 9'000, k1000 + 10'000,
       {"s1", "Fix the login page", SessionStatus::Active, "Fix the login page", "Bash: npm test", k1000, k1000 + 9'000}},
      {"assistant text last: awaiting with its first line; the last-prompt record gives the title",
       fixture("claude_awaiting.jsonl"), k1000 + 9'000, k1000 + 9'000 + 300'000,
       {"s1", "Rename the cart module", SessionStatus::Awaiting, "Rename the cart module", "Done. The cart is now basket.",
        k1000 - 60'000, k1000 + 9'000}},
      {"more than five minutes old: idle, the assistant text stays the reply",
       fixture("claude_awaiting.jsonl"), k1000 + 9'000, k1000 + 9'000 + 300'001,
       {"s1", "Rename the cart module", SessionStatus::Idle, "Rename the cart module", "Done. The cart is now basket.",
        k1000 - 60'000, k1000 + 9'000}},
      {"no prompt: the transcript's own title; a tool without detail runs",
       fixture("claude_titles.jsonl"), k1000 + 2'000, k1000 + 3'000,
       {"s1", "Garden planner", SessionStatus::Active, std::nullopt, "Read running...", k1000, k1000 + 2'000}},
      {"no prompt and no title: the working folder's name",
       R"({"type":"system","workspace":{"cwd":"/home/me/garden"},"timestamp":"2026-12-14T10:00:00Z"})", k1000,
       k1000 + 1'000, {"s1", "garden", SessionStatus::Idle, std::nullopt, std::nullopt, k1000, k1000}},
      {"a user prompt with no tool yet: running",
       R"({"type":"user","timestamp":"2026-12-14T10:00:00Z","message":{"role":"user","content":"go"}})", k1000,
       k1000 + 1'000, {"s1", "go", SessionStatus::Active, "go", "Claude Code is running", k1000, k1000}},
      {"a record later than the file's own time counts as that time",
       R"({"type":"user","timestamp":"2026-12-14T10:00:00Z","message":{"role":"user","content":"go"}})", k1000 - 5,
       k1000 + 1'000, {"s1", "go", SessionStatus::Active, "go", "Claude Code is running", k1000 - 5, k1000 - 5}},
      {"no usable record: named after the file, idle, both times the file's",
       "\n  \nnot json\n[1,2]\n", k1000, k1000,
       {"s1", "Claude Code session", SessionStatus::Idle, std::nullopt, std::nullopt, k1000, k1000}},
      {"the file's time is later than every record",
       R"({"type":"user","timestamp":"2026-12-14T10:00:00Z","message":{"role":"user","content":"go"}})", k1000 + 500'000,
       k1000 + 500'001, {"s1", "go", SessionStatus::Active, "go", "Claude Code is running", k1000, k1000 + 500'000}},
  };
  for (const auto& c : cases) {
    FakeClock clock(c.now);
    ScopedClock scope(clock);
    auto summary = parse_claude_transcript(c.text, c.modified_ms, "/p/s1.jsonl");
    ASSERT_TRUE(summary) << c.name;
    // The fields a card shows; the derivation inputs behind them are checked by the pass tests.
    auto shown = [](const ClaudeTranscriptSummary& x) {
      return std::tie(x.session_id, x.title, x.status, x.you_say, x.agent_says, x.first_ts_ms, x.last_ts_ms);
    };
    EXPECT_EQ(shown(*summary), shown(c.expected)) << c.name;
  }
}

// Transcripts the real Claude Code 2.1.346 wrote against the mock model (the system prompt and
// other bulky records left out): Esc at its permission question, and a session with local
// commands, a shell command typed after "!", /compact and /context.
constexpr int64_t kInterruptedAt = 1797398138210;  // 2026-12-16T05:15:38.210Z, the interrupt record

TEST(ClaudeTranscriptParseTest, AnInterruptEndsTheTurnAndClaudeCodesNotesAreNeverPrompts) {
  const std::string interrupted = fixture("claude_interrupted_permission.jsonl");
  FakeClock clock(kInterruptedAt + 1000);
  ScopedClock scope(clock);
  auto summary = parse_claude_transcript(interrupted, kInterruptedAt, "/p/s1.jsonl");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, SessionStatus::Idle);
  EXPECT_EQ(summary->title, "Create the marker file with the shell, please.");
  EXPECT_EQ(summary->you_say, "Create the marker file with the shell, please.");
  EXPECT_EQ(summary->agent_says, std::nullopt);
  EXPECT_EQ(summary->interrupted_at, kInterruptedAt);
  // Up to the interrupt the turn runs; with the last-prompt records gone the marker still never
  // becomes the prompt.
  const std::string before = interrupted.substr(0, interrupted.find("[Request interrupted"));
  EXPECT_EQ(parse_claude_transcript(before.substr(0, before.rfind('\n') + 1), kInterruptedAt, "/p/s1.jsonl")->status,
            SessionStatus::Active);
  auto no_last_prompt = [](std::string text) {
    std::string out;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (line.find(R"("type":"last-prompt")") == std::string::npos) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(parse_claude_transcript(no_last_prompt(interrupted), kInterruptedAt, "/p/s1.jsonl")->title,
            "Create the marker file with the shell, please.");

  // The notes of local commands, of "!" commands and of compaction are no prompt: the prompt is
  // the one typed, or what Claude Code itself records as the last prompt (the "!" command).
  const std::string local = fixture("claude_local_commands.jsonl");
  const int64_t local_end = 1797398321747;  // 2026-12-16T05:18:41.747Z
  FakeClock later(local_end + 1000);
  ScopedClock later_scope(later);
  auto with_notes = parse_claude_transcript(local, local_end, "/p/s1.jsonl");
  EXPECT_EQ(with_notes->title, "! echo hi-from-bash");
  EXPECT_EQ(with_notes->status, SessionStatus::Awaiting);
  EXPECT_EQ(with_notes->agent_says, "Done.");
  EXPECT_EQ(parse_claude_transcript(no_last_prompt(local), local_end, "/p/s1.jsonl")->you_say, "hello there");

  // The forms one at a time, each after a prompt typed at 10:00:00.
  const std::string prompt =
      R"({"type":"user","timestamp":"2026-12-14T10:00:00Z","message":{"role":"user","content":"Fix the cart"}})" "\n";
  auto user = [](std::string content) {
    return R"({"type":"user","timestamp":"2026-12-14T10:00:02Z","message":{"role":"user","content":)" + content + "}}\n";
  };
  struct NoteCase {
    std::string record;
    std::string status;
    std::string you_say;
  };
  const std::vector<NoteCase> cases = {
      {user(R"([{"type":"text","text":"[Request interrupted by user]"}])"), "idle", "Fix the cart"},
      {user(R"("[Request interrupted by user for tool use]")"), "idle", "Fix the cart"},
      {user(R"("<command-name>/model</command-name>
  <command-message>model</command-message>
  <command-args></command-args>")"),
       "active", "Fix the cart"},
      {user(R"("<local-command-stdout>Set model to opus</local-command-stdout>")"), "active", "Fix the cart"},
      {user(R"([{"type":"text","text":"<system-reminder>
The file changed.
</system-reminder>"}])"), "active",
       "Fix the cart"},
      {R"({"type":"user","isMeta":true,"timestamp":"2026-12-14T10:00:02Z","message":{"role":"user","content":"Caveat"}})" "\n",
       "active", "Fix the cart"},
      {R"({"type":"last-prompt","lastPrompt":"[Request interrupted by user]"})" "\n", "active", "Fix the cart"},
      // A reminder beside the prompt in one record: the prompt alone.
      {user(R"([{"type":"text","text":"<system-reminder>x</system-reminder>"},{"type":"text","text":"Now the tests"}])"),
       "active", "Now the tests"},
      // A reminder and the prompt in one text: the prompt alone, the reminder's lines gone.
      {user(R"("<system-reminder>\nThe file changed.\n</system-reminder>\nNow the docs")"), "active", "Now the docs"},
      {user(R"([{"type":"text","text":"Then <system-reminder>x\ny</system-reminder>the build"}])"), "active",
       "Then the build"},
      {R"({"type":"last-prompt","lastPrompt":"<system-reminder>x</system-reminder>  Ship it"})" "\n", "active",
       "Ship it"},
      // What the user typed, even about a tag or a marker, is the user's.
      {user(R"("<system-reminder> what is this tag?")"), "active", "<system-reminder> what is this tag?"},
      {user(R"("[Request interrupted by user] means what?")"), "active", "[Request interrupted by user] means what?"},
  };
  FakeClock at_ten(k1000 + 3000);
  ScopedClock ten_scope(at_ten);
  for (const NoteCase& c : cases) {
    auto parsed = parse_claude_transcript(prompt + c.record, k1000, "/p/s1.jsonl");
    EXPECT_EQ(session_status_text(parsed->status), c.status) << c.record;
    EXPECT_EQ(parsed->you_say, c.you_say) << c.record;
    EXPECT_EQ(parsed->title, c.you_say) << c.record;
  }
}

TEST(ClaudeTranscriptParseTest, SessionIdComesFromTheFileNameElseTheRecords) {
  const std::string text = R"({"sessionId":"from-record"})";
  EXPECT_EQ(parse_claude_transcript(text, k1000, "/p/abc.def.jsonl")->session_id, "abc.def");
  EXPECT_EQ(parse_claude_transcript(text, k1000, "/p/\xff.jsonl")->session_id, "from-record");
  EXPECT_EQ(parse_claude_transcript("{}", k1000, "/p/\xff.jsonl"), std::nullopt);
  EXPECT_EQ(parse_claude_transcript("{}", k1000, "/p/  .jsonl"), std::nullopt);
}

TEST(ClaudeTranscriptParseTest, LongPromptIsCutForTitleAndPrompt) {
  const std::string prompt(300, 'x');
  const std::string text = R"({"type":"user","message":{"role":"user","content":")" + prompt + R"("}})";
  auto summary = parse_claude_transcript(text, k1000, "/p/s.jsonl");
  EXPECT_EQ(summary->title, std::string(80, 'x') + "\u2026");
  EXPECT_EQ(summary->you_say, std::string(200, 'x') + "\u2026");
}

// A prompt, then the assistant's tool use as the last record.
constexpr std::string_view kToolUseLast =
    R"({"type":"user","message":{"role":"user","content":"Run the tests"}})" "\n"
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{"command":"npm test"}}]}})" "\n";

class ClaudeTranscriptMergeTest : public ::testing::Test {
 protected:
  ClaudeTranscriptSummary summary(std::string id, int64_t last) {
    ClaudeTranscriptSummary s{std::move(id), "Transcript title", SessionStatus::Idle, "transcript prompt",
                              "transcript reply", last - 1000, last};
    s.cwd = "/home/me/shop";
    s.project_folder = "-home-me-shop";
    return s;
  }
  // A live claude process (of a placeholder's chain) working in a folder.
  void process(platform::Pid pid, std::string folder) {
    processes.add({.pid = pid, .parent_pid = 1, .name = "claude", .working_directory = std::move(folder)});
  }
  Session& put(const std::string& id, Session record) {
    record.id = id;
    auto sessions = fx.state().sessions->lock();
    return (*sessions)[id] = std::move(record);
  }
  std::optional<Session> get(const std::string& id) { return fx.session(id); }
  DiscoveryFixture fx;
  platform::FakeProcessTable processes;
  platform::ScopedProcessTable processes_scope{processes};
};

TEST_F(ClaudeTranscriptMergeTest, LaterHookTextsStayEqualTimesAreReplaced) {
  Session hook;
  hook.title = "Hook title";
  hook.agent_says = "hook reply";
  hook.status = SessionStatus::Awaiting;
  hook.terminal = "Windows Terminal";
  hook.created_at = fx.now() - 50'000;
  hook.last_event_at = fx.now() - 10'000;
  put("later", hook);
  put("equal", hook);
  EXPECT_TRUE(merge_claude_transcripts(fx.state(), {summary("later", fx.now() - 20'000), summary("equal", fx.now() - 10'000)}));
  auto later = get("later");
  EXPECT_EQ(later->title, "Hook title");
  EXPECT_EQ(later->agent_says, "hook reply");
  EXPECT_EQ(later->you_say, std::nullopt);
  EXPECT_EQ(later->status, SessionStatus::Awaiting);
  EXPECT_EQ(later->last_event_at, fx.now() - 10'000);
  EXPECT_EQ(later->created_at, fx.now() - 50'000);
  EXPECT_EQ(later->terminal, "Windows Terminal");
  auto equal = get("equal");
  EXPECT_EQ(equal->agent, "Claude");
  EXPECT_EQ(equal->title, "Transcript title");
  EXPECT_EQ(equal->you_say, "transcript prompt");
  EXPECT_EQ(equal->status, SessionStatus::Idle);
  // Nothing new: no write, no change.
  const uint64_t seq = get("equal")->last_event_seq;
  EXPECT_FALSE(merge_claude_transcripts(fx.state(), {summary("later", fx.now() - 20'000), summary("equal", fx.now() - 10'000)}));
  EXPECT_EQ(get("equal")->last_event_seq, seq);
}

TEST_F(ClaudeTranscriptMergeTest, RecentRunningEventKeepsAnIdleSummaryActive) {
  for (auto [id, ago] : std::vector<std::pair<std::string, int64_t>>{{"a", 29'999}, {"b", 30'000}, {"c", -1}}) {
    Session record;
    record.terminal = "";
    record.last_running_event_at = ago < 0 ? 0 : fx.now() - ago;
    put(id, record);
  }
  merge_claude_transcripts(fx.state(), {summary("a", fx.now()), summary("b", fx.now()), summary("c", fx.now())});
  EXPECT_EQ(get("a")->status, SessionStatus::Active);
  EXPECT_EQ(get("a")->last_running_event_at, fx.now());
  EXPECT_EQ(get("b")->status, SessionStatus::Idle);
  EXPECT_EQ(get("c")->status, SessionStatus::Idle);
  EXPECT_EQ(get("c")->terminal, "Claude CLI");
}

TEST_F(ClaudeTranscriptMergeTest, AdoptsTheOneRecentPlaceholderAtTheThirtyMinuteEdge) {
  Session placeholder;
  placeholder.terminal = "Claude Code session";
  placeholder.identity.pid_chain = {4242, 1};
  placeholder.identity.host_kind = TerminalHostKind::Console;
  placeholder.last_event_at = fx.now() - 1'800'001;
  put("claude-live:4242", placeholder);
  process(4242, "/home/me/shop/");
  EXPECT_FALSE(merge_claude_transcripts(fx.state(), {summary("t1", fx.now())}));
  EXPECT_FALSE(get("t1"));

  fx.clock().advance_ms(-1);  // now exactly 1,800,000 ms after its last event
  EXPECT_TRUE(merge_claude_transcripts(fx.state(), {summary("t1", fx.now() - 5000)}));
  EXPECT_FALSE(get("claude-live:4242"));
  auto adopted = get("t1");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->id, "t1");
  EXPECT_EQ(adopted->identity.pid_chain, (std::vector<uint32_t>{4242, 1}));
  EXPECT_EQ(adopted->identity.host_kind, TerminalHostKind::Console);
  EXPECT_EQ(adopted->created_at, fx.now() - 6000);
  EXPECT_EQ(adopted->last_event_at, fx.now() - 5000);
  EXPECT_EQ(adopted->title, "Transcript title");
  EXPECT_EQ(adopted->terminal, "Claude CLI");
}

TEST_F(ClaudeTranscriptMergeTest, TwoRecentPlaceholdersOrADismissedIdAdoptNothing) {
  Session placeholder;
  placeholder.last_event_at = fx.now();
  placeholder.identity.pid_chain = {11};
  put("claude-live:11", placeholder);
  placeholder.identity.pid_chain = {12};
  put("claude-live:12", placeholder);
  process(11, "/home/me/shop");
  process(12, "/home/me/shop");
  EXPECT_FALSE(merge_claude_transcripts(fx.state(), {summary("t1", fx.now())}));
  EXPECT_TRUE(get("claude-live:11"));

  fx.state().sessions->lock()->erase("claude-live:12");
  fx.state().dismissed_sessions->lock()->insert("t1");
  EXPECT_FALSE(merge_claude_transcripts(fx.state(), {summary("t1", fx.now())}));
  EXPECT_TRUE(get("claude-live:11"));
  EXPECT_FALSE(get("t1"));
}

// A freshly started claude's card is taken over only by a transcript of that process: an older
// session's file (or one from another folder) leaves it to the process's own transcript.
TEST_F(ClaudeTranscriptMergeTest, OnlyTheProcesssOwnTranscriptAdoptsItsPlaceholder) {
  Session placeholder;
  placeholder.identity.pid_chain = {4242, 1};
  placeholder.created_at = fx.now() - 60'000;  // the process started a minute ago
  placeholder.last_event_at = placeholder.created_at;
  put("claude-live:4242", placeholder);
  process(4242, "/home/me/shop");

  auto hour_old = summary("old", fx.now() - 3'600'000);
  hour_old.last_ts_ms = fx.now() - 30'000;  // still written to, but begun before the process
  auto elsewhere = summary("elsewhere", fx.now() - 10'000);
  elsewhere.cwd = "/home/me/shop-archive";
  elsewhere.project_folder = "-home-me-shop-archive";
  auto encoded_only = summary("encoded", fx.now() - 10'000);
  encoded_only.cwd.reset();
  encoded_only.project_folder = "-home-me-other";
  EXPECT_FALSE(merge_claude_transcripts(fx.state(), {hour_old, elsewhere, encoded_only}));
  EXPECT_TRUE(get("claude-live:4242"));
  EXPECT_FALSE(get("old"));

  // Its own transcript, known only by its projects folder, takes the card over.
  auto own = summary("own", fx.now() - 5000);
  own.cwd.reset();
  EXPECT_TRUE(merge_claude_transcripts(fx.state(), {hour_old, own}));
  EXPECT_FALSE(get("claude-live:4242"));
  ASSERT_TRUE(get("own"));
  EXPECT_EQ(get("own")->identity.pid_chain, (std::vector<uint32_t>{4242, 1}));
  EXPECT_FALSE(get("old"));
}

TEST_F(ClaudeTranscriptMergeTest, PassOverTheProfileFolderEmitsOnlyOnChange) {
  const auto folder = fx.home() / ".claude" / "projects" / "-home-me-shop";
  fx.write(folder / "s1.jsonl", fixture("claude_awaiting.jsonl"), fx.now() - 1000);
  Session hook;
  hook.created_at = fx.now() - 100'000;
  put("s1", hook);
  ClaudeTranscriptScanner scanner(fx.shared_state(), fx.emitter());
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(fx.session_events(), 1u);
  auto record = get("s1");
  EXPECT_EQ(record->title, "Rename the cart module");
  EXPECT_EQ(record->status, SessionStatus::Awaiting);  // the file was written a second ago
  EXPECT_EQ(record->last_event_at, fx.now() - 1000);
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_EQ(fx.session_events(), 1u);

  // The transcript grows: the appended prompt is taken up.
  fx.append(folder / "s1.jsonl",
            R"({"type":"user","timestamp":"2030-01-01T00:00:00Z","message":{"role":"user","content":"Next step"}})" "\n",
            fx.now());
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(get("s1")->title, "Next step");
  EXPECT_EQ(fx.session_events(), 2u);
}

TEST_F(ClaudeTranscriptMergeTest, TranscriptLeftMidTurnTurnsIdleWithoutBeingWrittenAgain) {
  // The last records: a tool use, then an assistant text still mid-turn in another file.
  const auto folder = fx.home() / ".claude" / "projects" / "-home-me-shop";
  fx.write(folder / "s1.jsonl", kToolUseLast, fx.now() - 1000);
  fx.write(folder / "s2.jsonl",
           R"({"type":"assistant","message":{"role":"assistant","content":"Shall I go on?"}})" "\n", fx.now() - 1000);
  for (const char* id : {"s1", "s2"}) {
    Session hook;
    hook.created_at = fx.now() - 100'000;
    put(id, hook);
  }
  ClaudeTranscriptScanner scanner(fx.shared_state(), fx.emitter());
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(get("s1")->status, SessionStatus::Active);
  EXPECT_EQ(get("s1")->agent_says, "Bash: npm test");
  EXPECT_EQ(get("s2")->status, SessionStatus::Awaiting);

  // Exactly five minutes after the last write: still as it was.
  fx.clock().advance_ms(299'000);
  EXPECT_FALSE(scanner.run_pass());
  EXPECT_EQ(get("s1")->status, SessionStatus::Active);

  // One millisecond later both files are quiet for longer than the window: idle, the tool line
  // gives way to nothing (no assistant text), the question stays the reply; emitted once.
  const size_t before = fx.session_events();
  fx.clock().advance_ms(1);
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(get("s1")->status, SessionStatus::Idle);
  EXPECT_EQ(get("s1")->agent_says, std::nullopt);
  EXPECT_EQ(get("s2")->status, SessionStatus::Idle);
  EXPECT_EQ(get("s2")->agent_says, "Shall I go on?");
  EXPECT_EQ(fx.session_events(), before + 1);
  EXPECT_FALSE(scanner.run_pass());

  // The transcript grows again: the new turn is active at once (the last tool still named).
  fx.append(folder / "s1.jsonl", R"({"type":"user","message":{"role":"user","content":"Again"}})" "\n", fx.now());
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(get("s1")->status, SessionStatus::Active);
  EXPECT_EQ(get("s1")->agent_says, "Bash: npm test");
}

// Esc while a permission request waits in the bar: Claude Code ends the hook, whose relay hangs
// up, and the card is resumed as running a moment after the interrupt was written. The next pass
// makes it idle; a prompt later than that keeps it running.
TEST_F(ClaudeTranscriptMergeTest, AnInterruptedTurnIsIdleAtTheNextPass) {
  fx.clock().advance_ms(kInterruptedAt + 1000 - fx.now());
  const auto folder = fx.home() / ".claude" / "projects" / "-home-me-shop";
  fx.write(folder / "s1.jsonl", fixture("claude_interrupted_permission.jsonl"), kInterruptedAt);
  Session hook;
  hook.title = "Create the marker file with the shell, please.";
  hook.you_say = hook.title;
  hook.status = SessionStatus::Active;
  hook.created_at = kInterruptedAt - 60'000;
  hook.last_event_at = hook.last_running_event_at = kInterruptedAt + 40;  // the resume after the hang-up
  put("s1", hook);
  ClaudeTranscriptScanner scanner(fx.shared_state(), fx.emitter());
  EXPECT_TRUE(scanner.run_pass());
  EXPECT_EQ(get("s1")->status, SessionStatus::Idle);
  EXPECT_EQ(get("s1")->title, "Create the marker file with the shell, please.");
  EXPECT_EQ(get("s1")->you_say, "Create the marker file with the shell, please.");

  // A prompt the hook path heard of after the interrupt (its record not written yet): running.
  Session next = *get("s1");
  next.status = SessionStatus::Active;
  fx.clock().advance_ms(5000);
  next.last_event_at = next.last_running_event_at = fx.now();
  put("s1", next);
  scanner.run_pass();
  EXPECT_EQ(get("s1")->status, SessionStatus::Active);
}

TEST_F(ClaudeTranscriptMergeTest, WaitingReportedByAHookOutlivesTheOlderTranscript) {
  // Claude asks for permission in its own terminal: the transcript's last record is the tool use.
  const auto folder = fx.home() / ".claude" / "projects" / "-home-me-shop";
  fx.write(folder / "s1.jsonl", kToolUseLast, fx.now() - 1000);
  ClaudeTranscriptScanner scanner(fx.shared_state(), fx.emitter());
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"session_id", "s1"},
                                                      {"hook_event_name", "Notification"},
                                                      {"message", "Claude needs your permission to use Bash"}}));
  ASSERT_EQ(get("s1")->status, SessionStatus::Awaiting);
  scanner.run_pass();
  EXPECT_EQ(get("s1")->status, SessionStatus::Awaiting);
  fx.clock().advance_ms(400'000);  // long past the transcript's quiet window
  scanner.run_pass();
  EXPECT_EQ(get("s1")->status, SessionStatus::Awaiting);

  // Once answered, the transcript moves on and speaks for the session again.
  fx.append(folder / "s1.jsonl",
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}})" "\n",
            fx.now());
  scanner.run_pass();
  EXPECT_EQ(get("s1")->status, SessionStatus::Active);
}

TEST_F(ClaudeTranscriptMergeTest, ARequestWaitingInTheBarKeepsItsSessionAwaitingWhateverTheTranscriptSays) {
  // The bar holds the session's permission request; Claude writes the tool use to its transcript
  // after it ran the hook, so the transcript is newer than the hook and reads as working.
  const auto folder = fx.home() / ".claude" / "projects" / "-home-me-shop";
  Session hook;
  hook.title = "Run the tests";
  hook.status = SessionStatus::Awaiting;
  hook.last_event_at = fx.now() - 2000;
  put("s1", hook);
  fx.state().pending_requests->lock()->insert_or_assign("req-1", PendingRequest{.session_id = "s1"});
  fx.write(folder / "s1.jsonl", kToolUseLast, fx.now() - 1000);
  ClaudeTranscriptScanner scanner(fx.shared_state(), fx.emitter());
  scanner.run_pass();
  EXPECT_EQ(get("s1")->status, SessionStatus::Awaiting);

  // Answered: the transcript speaks for the session again.
  fx.state().pending_requests->lock()->erase("req-1");
  fx.append(folder / "s1.jsonl",
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}})" "\n",
            fx.now());
  scanner.run_pass();
  EXPECT_EQ(get("s1")->status, SessionStatus::Active);
}

}  // namespace
}  // namespace mewlark::discovery
