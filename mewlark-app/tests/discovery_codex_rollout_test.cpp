// Codex rollout files: ids, times, prompts, compaction, completion and the status rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/codex_rollout.h"
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/clock_fake.h"

namespace mewlark::discovery {
namespace {

constexpr int64_t k1000 = 1797242400000;  // 2026-12-14T10:00:00Z

std::string at(int seconds) { return "2026-12-14T10:00:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + "Z"; }
std::string meta(std::string_view id, std::string_view cwd, std::string_view stamp) {
  return std::string(R"({"type":"session_meta","payload":{"id":")") + std::string(id) + R"(","cwd":")" +
         std::string(cwd) + R"(","timestamp":")" + std::string(stamp) + "\"}}\n";
}
std::string user(std::string_view text, int s) {
  return R"({"timestamp":")" + at(s) + R"(","type":"response_item","payload":{"type":"message","role":"user","content":")" +
         std::string(text) + "\"}}\n";
}
std::string event(std::string_view kind, int s, std::string_view message = "") {
  std::string line = R"({"timestamp":")" + at(s) + R"(","type":"event_msg","payload":{"type":")" + std::string(kind) + "\"";
  if (!message.empty()) line += R"(,"message":")" + std::string(message) + "\"";
  return line + "}}\n";
}
std::string item(std::string_view kind, int s) {
  return R"({"timestamp":")" + at(s) + R"(","type":"response_item","payload":{"type":")" + std::string(kind) + "\"}}\n";
}
std::string assistant(std::string_view text, int s) {
  return R"({"timestamp":")" + at(s) + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         std::string(text) + "\"}]}}\n";
}

const std::filesystem::path kPath = "/s/2026/12/14/rollout-2026-12-14T10-00-00-0199aaaa-bbbb.jsonl";

// The rollout as read at `now`, last written then unless `modified` says otherwise.
std::optional<CodexRolloutSummary> parse_at(const std::string& text, int64_t now, const std::filesystem::path& path = kPath,
                                            std::optional<int64_t> modified = std::nullopt) {
  FakeClock clock(now);
  ScopedClock scope(clock);
  return parse_codex_rollout(text, modified.value_or(now), path);
}

TEST(CodexRolloutTest, IdComesFromSessionMetaElseTheFileName) {
  EXPECT_EQ(parse_at(meta("abc", "/w", at(0)), k1000)->id, "abc");
  EXPECT_EQ(parse_at(user("hi", 1), k1000)->id, "2026-12-14T10-00-00-0199aaaa-bbbb");
  EXPECT_EQ(parse_at(user("hi", 1), k1000, "/s/rollout-rollout-x.jsonl")->id, "x");
  EXPECT_EQ(parse_at(meta("", "/w", at(0)), k1000), std::nullopt);
  EXPECT_EQ(parse_at("", k1000, "/s/rollout-.jsonl"), std::nullopt);

  auto two = parse_at(meta("first", "/w/one", at(1)) + meta("second", "/w/two", at(7)) + meta("third", "/w/3", "bad"), k1000 + 10'000);
  EXPECT_EQ(two->id, "first");
  EXPECT_EQ(two->cwd, "/w/one");
  EXPECT_EQ(two->title, "one");
  EXPECT_EQ(two->started_at, k1000 + 7000);
}

TEST(CodexRolloutTest, FirstTimedRecordStartsNewestEnds) {
  auto summary = parse_at(event("token_count", 5) + event("token_count", 1) + event("token_count", 3), k1000 + 60'000);
  EXPECT_EQ(summary->started_at, k1000 + 5000);
  EXPECT_EQ(summary->last_event_at, k1000 + 5000);
  auto untimed = parse_at("{}\n", k1000, kPath, k1000 - 3'600'000);
  EXPECT_EQ(untimed->last_event_at, k1000 - 3'600'000);
  EXPECT_EQ(untimed->started_at, k1000 - 3'600'000);
  EXPECT_EQ(untimed->title, "Codex session");
  EXPECT_EQ(untimed->status, SessionStatus::Idle);
}

TEST(CodexRolloutTest, CompactionRunsCompletesAndEndsWithTheNextPrompt) {
  std::string text = meta("c", "/w/shop", at(0)) + user("hello", 1) + assistant("hi there", 2) +
                     event("task_complete", 3) + user("  /COMPACT  \\nmore below", 4);
  auto running = parse_at(text, k1000 + 5000);
  EXPECT_EQ(running->you_say, "/compact");
  EXPECT_EQ(running->agent_says, "/compact running\u2026");
  EXPECT_EQ(running->status, SessionStatus::Active);

  text += event("agent_message", 5, "summary text") + event("task_complete", 6);
  auto done = parse_at(text, k1000 + 600'000);
  EXPECT_EQ(done->agent_says, "/compact complete");
  EXPECT_EQ(done->status, SessionStatus::Awaiting);
  EXPECT_TRUE(done->compacting && done->compact_finished);

  text += event("user_message", 7, "next thing");
  auto next = parse_at(text, k1000 + 8000);
  EXPECT_EQ(next->you_say, "next thing");
  EXPECT_EQ(next->title, "next thing");
  EXPECT_EQ(next->status, SessionStatus::Active);
  EXPECT_FALSE(next->compacting);
}

TEST(CodexRolloutTest, TurnStateDecidesTheStatus) {
  // A finished turn is idle at once; an assistant message afterwards changes only the reply.
  auto finished = parse_at(user("go", 1) + event("task_complete", 2) + assistant("late words", 3), k1000 + 5000);
  EXPECT_EQ(finished->status, SessionStatus::Idle);
  EXPECT_EQ(finished->agent_says, "late words");
  // A work item keeps the turn open while records come; a turn silent for five minutes is over.
  EXPECT_EQ(parse_at(item("function_call", 1), k1000 + 1000 + kQuietTurnOverMs)->status, SessionStatus::Active);
  EXPECT_EQ(parse_at(item("function_call", 1), k1000 + 3'600'000)->status, SessionStatus::Idle);
  EXPECT_EQ(parse_at(item("unknown_item", 1), k1000 + 3'600'000)->status, SessionStatus::Idle);
  // Text lines around JSON: a trailing CR and blanks do not matter.
  EXPECT_EQ(parse_at("  " + item("reasoning", 1).substr(0, item("reasoning", 1).size() - 1) + " \r\n", k1000)->status,
            SessionStatus::Active);
}

TEST(CodexRolloutTest, StatusRuleAtTheTwentySecondEdge) {
  struct Case {
    bool working, complete, compacting, finished;
    int64_t last, now;
    std::string status;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, 1000, 1000 + 19'999, "active"},
      {false, false, false, false, 1000, 1000 + 20'000, "idle"},
      {false, false, false, false, 0, 5, "idle"},
      {false, true, false, false, 1000, 1001, "idle"},
      {true, true, false, false, 1000, 1000 + kQuietTurnOverMs, "active"},
      {true, false, false, false, 1000, 1001 + kQuietTurnOverMs, "idle"},
      {true, false, true, true, 1000, 1001, "awaiting"},
      {false, false, false, false, std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max(), "idle"},
  };
  for (const auto& c : cases) {
    const SessionStatus status = derive_session_status(c.working, c.complete, c.compacting, c.finished, c.last, c.now);
    EXPECT_EQ(session_status_text(status), c.status) << c.last << " " << c.now;
  }
}

TEST(CodexRolloutTest, PromptTextsAndTitles) {
  const std::string array_prompt =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":" a "},{"content":"b"},{"type":"x"}]}})";
  auto summary = parse_at(array_prompt, k1000);
  EXPECT_EQ(summary->you_say, "a");
  EXPECT_EQ(summary->title, "a");
  const Json items = Json::parse(R"([{"text":" a "},{"content":"b"}])");
  EXPECT_EQ(content_value_text(&items), "a\nb");
  const Json blank = "  ";
  EXPECT_EQ(content_value_text(&blank), std::nullopt);
  EXPECT_EQ(content_value_text(nullptr), std::nullopt);

  const std::string long_prompt(300, 'p');
  auto cut = parse_at(user(long_prompt, 1), k1000);
  EXPECT_EQ(cut->you_say, std::string(200, 'p') + "\u2026");
  EXPECT_EQ(cut->title, std::string(80, 'p') + "\u2026");
  EXPECT_EQ(parse_at(meta("m", "C:\\\\work\\\\shop", at(0)), k1000)->title, "shop");
}

TEST(CodexRolloutTest, CompactCommandIsTheWholeFirstLine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/compact", true}, {"  /COMPACT \nmore", true}, {"/compact now", false}, {"hello\n/compact", false},
      {"", false}, {"/compac", false}, {"/compact\r\n", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_compact_command(text), expected) << text;
}

// A rollout as Codex 0.172 writes it: its own context notes as user messages, a prompt, a turn
// the user stopped with Esc (the event and the note Codex leaves for the model), nothing after.
TEST(CodexRolloutTest, AbortedTurnIsOverAndCodexNotesAreNeverPrompts) {
  const std::string text = read_file(std::filesystem::path(MEWLARK_APP_TEST_FIXTURES) / "discovery" /
                                     "codex_turn_aborted.jsonl")
                               .value();
  const int64_t aborted_at = k1000 + 9'000;
  auto summary = parse_at(text, aborted_at + 2000);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, "019b2a7c-1d3e-7f20-9a41-5c6d7e8f9a0b");
  EXPECT_EQ(summary->title, "Refactor the cart module");
  EXPECT_EQ(summary->you_say, "Refactor the cart module");
  EXPECT_FALSE(summary->working);
  EXPECT_EQ(summary->status, SessionStatus::Idle);
  // Cut just before the abort: the turn is running.
  const std::string before = text.substr(0, text.find(R"("type":"turn_aborted")"));
  EXPECT_EQ(parse_at(before.substr(0, before.rfind('\n') + 1), aborted_at)->status, SessionStatus::Active);
  // The note alone (an older Codex that writes no event) ends the turn too; as the last user
  // message it is still not the prompt.
  std::string note_only = text;
  note_only.erase(note_only.find(R"({"timestamp":"2026-12-14T10:00:09.000Z","type":"event_msg")"),
                  note_only.find('\n', note_only.find(R"("type":"turn_aborted")")) -
                      note_only.find(R"({"timestamp":"2026-12-14T10:00:09.000Z","type":"event_msg")") + 1);
  ASSERT_EQ(note_only.find(R"("type":"turn_aborted")"), std::string::npos);
  auto from_note = parse_at(note_only, aborted_at + 2000);
  EXPECT_EQ(from_note->status, SessionStatus::Idle);
  EXPECT_EQ(from_note->title, "Refactor the cart module");

  // Codex's notes as the only user messages: no prompt, the folder names the card.
  const std::vector<std::string> notes = {
      "<environment_context>\\n  <cwd>/w/shop</cwd>\\n</environment_context>",
      "<user_instructions>\\nBe brief.\\n</user_instructions>",
      "# AGENTS.md instructions for /w/shop\\n\\n<INSTRUCTIONS>\\nRun the tests.\\n</INSTRUCTIONS>",
      "<turn_aborted>\\nThe user interrupted the previous turn.\\n</turn_aborted>",
  };
  for (const auto& note : notes) {
    auto only = parse_at(meta("n", "/w/shop", at(0)) + user(note, 1) + event("user_message", 2, note), k1000 + 3000);
    EXPECT_EQ(only->you_say, std::nullopt) << note;
    EXPECT_EQ(only->title, "shop") << note;
    EXPECT_FALSE(only->working) << note;
  }
  // A prompt that merely mentions a tag is the user's.
  EXPECT_EQ(parse_at(user("<environment_context> explain this tag", 1), k1000)->you_say,
            "<environment_context> explain this tag");
}

// A rollout the real Codex CLI 0.172 wrote (`codex exec` against a mock model; long instructions
// shortened, paths replaced): its context note and developer instructions come before the
// prompt, and no user_message event repeats the prompt.
TEST(CodexRolloutTest, ARolloutOfTheRealCodex) {
  const std::string text =
      read_file(std::filesystem::path(MEWLARK_APP_TEST_FIXTURES) / "discovery" / "codex_exec_0.172.jsonl").value();
  const Json when = "2026-12-15T22:01:30Z";
  const int64_t now = *rfc3339_to_unix_ms(&when);
  auto summary = parse_at(text, now);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->id, "01a27bb9-4349-7fe2-a778-bb8b93afb176");
  EXPECT_EQ(summary->cwd, "/home/me/shop");
  EXPECT_EQ(summary->title, "Create the marker file with the shell, please.");
  EXPECT_EQ(summary->agent_says, "Done.");
  EXPECT_TRUE(summary->task_complete);
  EXPECT_EQ(summary->status, SessionStatus::Idle);
  // Cut after the context note alone: no prompt yet, the folder names the card.
  const std::string head = text.substr(0, text.find("Create the marker file"));
  auto before_prompt = parse_at(head.substr(0, head.rfind('\n') + 1), now);
  EXPECT_EQ(before_prompt->you_say, std::nullopt);
  EXPECT_EQ(before_prompt->title, "shop");
}

}  // namespace
}  // namespace mewlark::discovery
