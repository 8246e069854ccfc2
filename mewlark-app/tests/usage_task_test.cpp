// The usage tick: the preference order per provider, the two slots and the cache file, the
// "usage tick" record, and the loop with its emit failures.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mewlark/app/event_emitter.h"
#include "mewlark/app/usage/sources.h"
#include "mewlark/app/usage/usage_task.h"
#include "mewlark/base/env.h"
#include "mewlark/base/env_fake.h"
#include "odd_files.h"
#include "test_support.h"

namespace mewlark::usage {
namespace {

namespace fs = std::filesystem;
using mewlark::testing::LogCapture;
using mewlark::testing::TempDir;

constexpr int64_t kNow = 1'750'000'000'000;
constexpr int64_t kHourMs = 3'600'000;

UsageSnapshot reading(std::string_view source, double five_percent, int64_t computed_at = kNow) {
  UsageSnapshot s;
  s.five_hour.used_percentage = five_percent;
  s.computed_at = computed_at;
  s.source = std::string(source);
  return s;
}

class UsageTick : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LOCALAPPDATA", tmp_.path().string()); }
  void write_disk_cache(const UsageSnapshot& snapshot) { write_oauth_usage_cache(snapshot); }

  TempDir tmp_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  // Both slots, empty at the start (emplace(): empty again, as after a restart).
  std::optional<UsageSlots> slots_{std::in_place};
};

TEST_F(UsageTick, FirstStartWithNothingInstalled) {
  UsageReadings readings;
  readings.claude_jsonl = UsageSnapshot{{}, {}, kNow, std::nullopt};
  ProvidersUsage usage = choose_usage(kNow, readings, *slots_);
  EXPECT_EQ(providers_usage_to_json(usage),
            R"({"claude":{"fiveHour":{"tokens":0,"messages":0},"sevenDay":{"tokens":0,"messages":0},)"
            R"("computedAt":1750000000000},"computedAt":1750000000000})");
}

TEST_F(UsageTick, ClaudePreferenceOrder) {
  const auto fresh = reading("statusline", 1);
  const auto live = reading("anthropic-oauth", 2);
  const auto stale = reading("statusline-cached", 4);
  const auto jsonl = reading("jsonl-approx", 5);
  UsageReadings all{fresh, stale, live, std::nullopt, std::nullopt, jsonl};
  EXPECT_EQ(choose_usage(kNow, all, *slots_).claude->source, "statusline");
  all.statusline_fresh.reset();
  EXPECT_EQ(choose_usage(kNow, all, *slots_).claude->source, "anthropic-oauth");
  all.oauth_live.reset();
  EXPECT_EQ(choose_usage(kNow, all, *slots_).claude->source, "statusline-cached");
  all.statusline_stale.reset();
  EXPECT_EQ(choose_usage(kNow, all, *slots_).claude->source, "jsonl-approx");
  all.claude_jsonl.reset();
  EXPECT_FALSE(choose_usage(kNow, all, *slots_).claude);
}

TEST_F(UsageTick, SlotCopyThenDiskCacheByAge) {
  UsageReadings readings;
  readings.statusline_stale = reading("statusline-cached", 4);
  // A slot answer 10 minutes old wins over the older status-line reading, and keeps its own time.
  slots_->store_oauth(reading("anthropic-oauth", 37.5, kNow - 10 * 60'000));
  auto usage = choose_usage(kNow, readings, *slots_);
  EXPECT_EQ(usage.claude->source, "anthropic-oauth-cached");
  EXPECT_EQ(usage.claude->computed_at, kNow - 10 * 60'000);
  EXPECT_EQ(usage.claude->five_hour.used_percentage, 37.5);

  // The slot past 6 hours falls through to the file (as after a restart, with an empty slot).
  slots_.emplace();
  struct Case {
    int64_t computed_at;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {0, "statusline-cached"},  // a cache without a time is of unknown age
      {-1, "statusline-cached"},
      {kNow - 7 * kHourMs, "statusline-cached"},
      {kNow - 5 * kHourMs, "anthropic-oauth-disk-cached"},
  };
  for (const auto& c : cases) {
    write_disk_cache(reading("anthropic-oauth", 20, c.computed_at));
    usage = choose_usage(kNow, readings, *slots_);
    EXPECT_EQ(usage.claude->source, c.source) << c.computed_at;
  }
  slots_->store_oauth(reading("anthropic-oauth", 30, kNow - 7 * kHourMs));
  EXPECT_EQ(choose_usage(kNow, readings, *slots_).claude->source, "anthropic-oauth-disk-cached");

  // A live answer means neither the slot nor the file is consulted.
  LogCapture logs;
  readings.oauth_live = reading("anthropic-oauth", 1);
  EXPECT_EQ(choose_usage(kNow, readings, *slots_).claude->source, "anthropic-oauth");
  auto lines = logs.matching("usage tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("oauth_cache_some=false"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("oauth_some=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(claude_source="anthropic-oauth")"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("codex_source"), std::string::npos) << lines[0];
}

TEST_F(UsageTick, CodexSlotUpToSixHours) {
  UsageReadings readings;
  EXPECT_FALSE(choose_usage(kNow, readings, *slots_).codex);
  // Too old, or of unknown age: the Codex badge shows nothing rather than old figures as current.
  for (int64_t at : {int64_t{1}, int64_t{0}, kNow - 6 * kHourMs - 1}) {
    slots_->store_codex(reading("codex-jsonl", 12, at));
    EXPECT_FALSE(choose_usage(kNow, readings, *slots_).codex) << at;
  }
  slots_->store_codex(reading("codex-jsonl", 12, kNow - 6 * kHourMs));
  auto usage = choose_usage(kNow, readings, *slots_);
  ASSERT_TRUE(usage.codex);
  EXPECT_EQ(usage.codex->source, "codex-jsonl-cached");
  EXPECT_EQ(usage.codex->computed_at, kNow - 6 * kHourMs);
  readings.codex_live = reading("codex-jsonl", 13);
  readings.gemini_live = reading("gemini-jsonl", 0);
  usage = choose_usage(kNow, readings, *slots_);
  EXPECT_EQ(usage.codex->five_hour.used_percentage, 13.0);
  EXPECT_EQ(usage.gemini->source, "gemini-jsonl");
}

TEST(UsageCollect, AsksAllSixSourcesAtOnce) {
  std::atomic<int> waiting{0};
  // Each source waits until all six have started: this only finishes when they run together.
  auto gate = [&waiting](std::string_view label) {
    ++waiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waiting.load() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return std::optional<UsageSnapshot>(reading(label, 1));
  };
  UsageSources sources{
      [&](int64_t now) { return gate(std::to_string(now)); }, [&](int64_t) { return gate("b"); },
      [&](int64_t) { return gate("c"); },                     [&](int64_t) { return gate("d"); },
      [&](int64_t) { return gate("e"); },                     [&] { return gate("f"); },
  };
  UsageReadings readings = collect_usage(42, sources);
  EXPECT_EQ(waiting.load(), 6);
  EXPECT_EQ(readings.statusline_fresh->source, "42");
  EXPECT_EQ(readings.claude_jsonl->source, "f");
}

// Records emits from the usage task's thread; fails the first `failures` emits.
class ThreadSafeEmitter final : public EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(std::string("window gone"));
    }
    events_.emplace_back(event, payload);
    return {};
  }
  void fail_next(int count) {
    std::lock_guard lock(mutex_);
    failures_ = count;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  int failures_ = 0;
  int attempts_ = 0;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(UsageTick, LoopEmitsAndSurvivesEmitFailures) {
  LogCapture logs;
  ThreadSafeEmitter emitter;
  emitter.fail_next(1);
  auto none = [](int64_t) { return std::optional<UsageSnapshot>(); };
  UsageSources sources{none, none, none, none, [](int64_t now) { return std::optional(reading("gemini-jsonl", 3, now)); },
                       [] { return std::optional<UsageSnapshot>(); }};
  asio::io_context io;
  std::optional<UsageTask> task =
      start_usage_task(emitter, io, UsageTiming{std::chrono::milliseconds(5), std::chrono::milliseconds(10)}, sources);
  std::thread runner([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (emitter.attempts() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io.stop();
  runner.join();
  task.reset();  // a tick in flight ends before what it completes into and sends to
  ASSERT_GE(emitter.attempts(), 3);
  auto events = emitter.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "mewlark:usage");
  EXPECT_TRUE(events[0].second.starts_with(R"({"gemini":{"fiveHour":{"tokens":0,"messages":0,"usedPercentage":3.0},"sevenDay")"))
      << events[0].second;
  auto warnings = logs.matching("failed to emit usage snapshot");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("error=window gone"), std::string::npos) << warnings[0];
}

// Ending the task while a tick reads: the end waits for that tick, so the runtime it completes
// into and the emitter it sends to may go right after.
TEST_F(UsageTick, EndingTheTaskWaitsForTheTickInFlight) {
  ThreadSafeEmitter emitter;
  std::atomic<bool> reading_now = false, read_done = false;
  auto none = [](int64_t) { return std::optional<UsageSnapshot>(); };
  auto slow = [&](int64_t) {
    reading_now = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    read_done = true;
    return std::optional<UsageSnapshot>();
  };
  UsageSources sources{none, none, none, none, slow, [] { return std::optional<UsageSnapshot>(); }};
  asio::io_context io;
  std::optional<UsageTask> task =
      start_usage_task(emitter, io, UsageTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1)}, sources);
  std::thread runner([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reading_now && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(reading_now);
  io.stop();
  runner.join();
  task.reset();
  EXPECT_TRUE(read_done) << "the task ended with a tick still reading";
  EXPECT_EQ(emitter.attempts(), 1) << "the tick in flight was not finished, or another one started";
}

// The status-line file and the endpoint's cache are read every tick: whatever is put in their
// place (a FIFO no one writes, a link to /dev/zero, a sparse terabyte, a folder) counts as no
// reading, is logged, and the task goes on ticking with its real sources.
TEST_F(UsageTick, NothingInTheDataFolderHoldsTheTask) {
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home);
  env_.set("USERPROFILE", home.string());
  env_.set("HOME", home.string());
  const fs::path runtime = tmp_.path() / "Mewlark" / "runtime";
  const fs::path statusline = runtime / "usage.json", cache = runtime / "oauth-usage-cache.json";
  using Place = mewlark::testing::OddFile;
  const Place fifo = mewlark::testing::make_fifo, zero = mewlark::testing::make_zero_link,
              sparse = mewlark::testing::make_sparse_terabyte, folder = mewlark::testing::make_folder;
  struct Case {
    const char* what;
    Place statusline, cache;
  };
  ::alarm(60);  // before the change the first tick never ended: fail the run rather than hang it
  for (const auto& [what, put_statusline, put_cache] :
       {Case{"a FIFO and a link to /dev/zero", fifo, zero}, Case{"a sparse terabyte and a folder", sparse, folder}}) {
    SCOPED_TRACE(what);
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    put_statusline(statusline);
    put_cache(cache);
    LogCapture logs;
    ThreadSafeEmitter emitter;
    asio::io_context io;
    std::optional<UsageTask> task = start_usage_task(
        emitter, io, UsageTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(5)}, usage_sources());
    std::thread runner([&] { io.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (emitter.attempts() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io.stop();
    runner.join();
    task.reset();  // a tick in flight ends before what it completes into and sends to
    ASSERT_GE(emitter.attempts(), 2) << "the usage task stopped ticking";
    // No Claude reading from either file: only the empty transcript approximation is left.
    EXPECT_EQ(emitter.events()[0].second.find("statusline"), std::string::npos) << emitter.events()[0].second;
    EXPECT_EQ(emitter.events()[0].second.find("oauth"), std::string::npos) << emitter.events()[0].second;
    EXPECT_FALSE(logs.matching("own file refused path=" + statusline.string()).empty());
    EXPECT_FALSE(logs.matching("own file refused path=" + cache.string()).empty());
  }
  ::alarm(0);
}

}  // namespace
}  // namespace mewlark::usage
