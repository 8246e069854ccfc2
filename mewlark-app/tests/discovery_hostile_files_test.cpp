// What the user's folders may hold beside the agents' files, run through the real transcript
// scanner on a temporary home: a link to /dev/zero, a named pipe, a line a crash left half
// written, a record from a clock far ahead. None of them may stop the reader, and none may cost
// the other sessions their truth.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/claude_transcripts.h"
#include "mewlark/app/discovery/codex_rollout.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/process_table_fake.h"

namespace mewlark::discovery {
namespace {

using namespace std::chrono_literals;
using testing::DiscoveryFixture;

const std::filesystem::path kFixtures = std::filesystem::path(MEWLARK_APP_TEST_FIXTURES) / "discovery";
constexpr int64_t kInterruptedAt = 1797398138210;  // the interrupt record of the fixture

class HostileFilesTest : public ::testing::Test {
 protected:
  HostileFilesTest() {
    fx.env().set("LOCALAPPDATA", (fx.home() / "AppData" / "Local").string());
    fx.clock().advance_ms(kInterruptedAt + 1000 - fx.now());
  }

  std::filesystem::path projects() { return fx.home() / ".claude" / "projects" / "-home-me-shop"; }

  // A hook session that heard the turn start and nothing after: "active" until a transcript says
  // otherwise.
  void put_running_session() {
    Session hook;
    hook.id = "s1";
    hook.title = "Create the marker file with the shell, please.";
    hook.status = SessionStatus::Active;
    hook.created_at = kInterruptedAt - 60'000;
    hook.last_event_at = hook.last_running_event_at = kInterruptedAt - 30'000;
    (*fx.state().sessions->lock())["s1"] = hook;
  }

  // One pass of the real transcript scanner, which must come back: a pass stuck on a file (a pipe
  // nobody writes to) fails the test instead of hanging it, and is then let go.
  void run_transcript_pass() {
    ClaudeTranscriptScanner scanner(fx.shared_state(), fx.emitter());
    std::promise<std::string> done;
    auto result = done.get_future();
    std::thread pass([&] {
      try {
        scanner.run_pass();
        done.set_value("");
      } catch (const std::exception& error) {
        done.set_value(std::string("the pass threw: ") + error.what());
      }
    });
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not come back";
      for (const auto& entry : std::filesystem::directory_iterator(projects()))
        if (entry.is_fifo()) ::close(::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK));
    }
    pass.join();
    EXPECT_EQ(result.get(), "");
  }

  DiscoveryFixture fx;
  platform::FakeProcessTable table_;
  platform::ScopedProcessTable processes_{table_};
};

// Claude Code's transcript of a turn the user stopped at its permission question, with something
// else beside it, newer than it: the session still turns idle in the first pass.
TEST_F(HostileFilesTest, ALinkToAnEndlessDeviceOrANamedPipeAmongTheTranscriptsStopsNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"a named pipe", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a transcript outside the folder",
       [this](const auto& at) {
         const auto outside = fx.home() / "elsewhere" / "x.jsonl";
         fx.write(outside, R"({"type":"user","message":{"role":"user","content":"not here"}})" "\n", fx.now());
         std::filesystem::create_symlink(outside, at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fx.home() / ".claude");
    fx.write(projects() / "s1.jsonl", read_file(kFixtures / "claude_interrupted_permission.jsonl").value(),
             kInterruptedAt);
    c.make(projects() / "x.jsonl");
    put_running_session();
    run_transcript_pass();
    ASSERT_TRUE(fx.session("s1"));
    EXPECT_EQ(fx.session("s1")->status, SessionStatus::Idle);
    EXPECT_FALSE(fx.session("x"));
  }
}

// A crash in the middle of a write leaves one line that is not UTF-8: that line is passed over,
// the rest of the transcript still counts, and what is appended later is read from where the
// last read stopped.
TEST_F(HostileFilesTest, ALineThatIsNotUtf8CostsThatLineAlone) {
  std::string text = read_file(kFixtures / "claude_interrupted_permission.jsonl").value();
  const size_t interrupt = text.rfind('\n', text.find("[Request interrupted"));
  text.insert(interrupt + 1, "{\"type\":\"assistant\",\"cut\":\"\xE2\x82\n");
  fx.write(projects() / "s1.jsonl", text, kInterruptedAt);
  put_running_session();
  testing::LogCapture logs(log::Level::Debug);
  run_transcript_pass();
  EXPECT_EQ(fx.session("s1")->status, SessionStatus::Idle);
  EXPECT_EQ(fx.session("s1")->title, "Create the marker file with the shell, please.");
  EXPECT_THAT(logs.matching("failed to parse Claude transcript"), ::testing::IsEmpty());

  fx.clock().advance_ms(2000);
  fx.append(projects() / "s1.jsonl",
            R"({"type":"user","timestamp":"2026-12-16T05:15:39.000Z","message":{"role":"user","content":"Try again"}})"
            "\n",
            kInterruptedAt + 1500);
  run_transcript_pass();
  EXPECT_EQ(fx.session("s1")->status, SessionStatus::Active);
  EXPECT_EQ(fx.session("s1")->you_say, "Try again");
}

// A record stamped by a clock far ahead (2099) counts as written when the file last was: the turn
// it shows goes quiet like any other, instead of keeping the card busy with its tool for ever.
TEST_F(HostileFilesTest, ARecordFromTheFutureCountsAsTheFilesOwnTime) {
  const int64_t written = fx.now() - 10 * 60'000;
  fx.write(projects() / "s1.jsonl",
           R"({"type":"user","timestamp":"2026-12-16T05:00:00Z","message":{"role":"user","content":"Run it"}})" "\n"
           R"({"type":"assistant","timestamp":"2099-01-01T00:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})" "\n",
           written);
  Session hook;
  hook.id = "s1";
  hook.status = SessionStatus::Active;
  hook.created_at = hook.last_event_at = written - 60'000;
  (*fx.state().sessions->lock())["s1"] = hook;
  run_transcript_pass();
  EXPECT_EQ(fx.session("s1")->status, SessionStatus::Idle);
  EXPECT_EQ(fx.session("s1")->last_event_at, written);

  // The same in a Codex rollout: an unfinished turn whose newest record lies ahead.
  const std::string rollout =
      R"({"timestamp":"2026-12-16T05:00:00Z","type":"session_meta","payload":{"id":"abc","timestamp":"2099-01-01T00:00:00Z"}})" "\n"
      R"({"timestamp":"2099-01-01T00:00:00Z","type":"response_item","payload":{"type":"function_call"}})" "\n";
  auto summary = parse_codex_rollout(rollout, written, "/s/rollout-abc.jsonl");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, SessionStatus::Idle);
  EXPECT_EQ(summary->last_event_at, written);
  EXPECT_EQ(summary->started_at, written);
}

}  // namespace
}  // namespace mewlark::discovery
