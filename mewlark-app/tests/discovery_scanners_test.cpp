// The scanner loops on the asynchronous runtime: first wait, passes and pauses with short test
// timings, one emit per pass that changed something, and a loop that outlives a pass that throws.

// A standard header first: asio decides on aligned allocation from the C library's feature
// macros, and every translation unit must decide the same way.
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/scanners.h"
#include "mewlark/platform/process_table_fake.h"

namespace mewlark::discovery {
namespace {

using namespace std::chrono_literals;
using testing::DiscoveryFixture;

TEST(ScannerLoopTest, WaitsFirstThenPassesAfterEachPause) {
  // The times a pass starts, against the loop's start: a busy machine can only make them later,
  // so only the lower bounds are a fault.
  asio::io_context io;
  std::vector<std::chrono::steady_clock::time_point> passes;
  const auto started = std::chrono::steady_clock::now();
  spawn_scanner_loop(io, "test", [&] { passes.push_back(std::chrono::steady_clock::now()); }, 50ms, 20ms);
  while (passes.size() < 3 && std::chrono::steady_clock::now() - started < 10s) io.run_for(10ms);
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_GE(passes[0] - started, 50ms);
  EXPECT_GE(passes[1] - passes[0], 20ms);
  EXPECT_GE(passes[2] - passes[1], 20ms);
}

TEST(ScannerLoopTest, StartedScannersRefreshSessionsFromTheProfileFolder) {
  DiscoveryFixture fx;
  platform::FakeProcessTable table;
  platform::ScopedProcessTable processes(table);
  fx.write(fx.home() / ".claude" / "projects" / "p" / "s1.jsonl",
           R"({"type":"user","message":{"role":"user","content":"from the loop"}})" "\n", fx.now());
  Session hook;
  hook.id = "s1";
  (*fx.state().sessions->lock())["s1"] = hook;
  // A Codex card whose chain names no running codex goes; one whose codex runs stays.
  Session codex;
  codex.id = "codex:unbacked";
  codex.identity.pid_chain = {7001, 7002};
  (*fx.state().sessions->lock())["codex:unbacked"] = codex;
  table.add({.pid = 7102, .parent_pid = 1, .name = "codex"});
  Session hooked = codex;
  hooked.id = "codex:hooked";
  hooked.identity.pid_chain = {7101, 7102};
  (*fx.state().sessions->lock())["codex:hooked"] = hooked;

  // With a sessions folder and a running codex, every Codex pass has a process to place, so it
  // brings the WezTerm switches up to date first.
  std::filesystem::create_directories(fx.home() / ".codex" / "sessions");
  int syncs = 0;
  ScannerServices services;
  services.sync_wezterm = [&] { ++syncs; };
  asio::io_context io;
  start_discovery_scanners(fx.shared_state(), fx.emitter(), io, services, ScannerTiming{5ms, 10ms, 10ms});
  // Run until both changes are in (a busy machine may need longer than a few pauses).
  for (int i = 0; i < 500 && (fx.session("s1")->title.empty() || fx.session("codex:unbacked")); ++i) io.run_for(10ms);
  io.run_for(50ms);
  EXPECT_EQ(fx.session("s1")->title, "from the loop");
  EXPECT_FALSE(fx.session("codex:unbacked"));
  EXPECT_TRUE(fx.session("codex:hooked"));
  EXPECT_GE(syncs, 3);
  // One event per changing pass: the Codex removal and the transcript refresh.
  EXPECT_EQ(fx.session_events(), 2u);
}

// A pass that throws is logged and the loop runs its next pass: here the WezTerm sync that the
// Claude live and Aider passes begin with fails every time, and the scanners keep going, the
// transcript scanner beside them too.
TEST(ScannerLoopTest, APassThatThrowsIsLoggedAndTheLoopGoesOn) {
  DiscoveryFixture fx;
  platform::FakeProcessTable table;
  platform::ScopedProcessTable processes(table);
  fx.write(fx.home() / ".claude" / "projects" / "p" / "s1.jsonl",
           R"({"type":"user","message":{"role":"user","content":"still read"}})" "\n", fx.now());
  Session hook;
  hook.id = "s1";
  (*fx.state().sessions->lock())["s1"] = hook;
  testing::LogCapture logs(log::Level::Warn);
  std::atomic<int> syncs{0};
  ScannerServices services;
  services.sync_wezterm = [&] {
    ++syncs;
    throw std::runtime_error("sync failed");
  };
  asio::io_context io;
  start_discovery_scanners(fx.shared_state(), fx.emitter(), io, services, ScannerTiming{5ms, 10ms, 10ms});
  for (int i = 0; i < 500 && (syncs < 12 || fx.session("s1")->title.empty()); ++i) io.run_for(10ms);
  EXPECT_GE(syncs, 12);
  EXPECT_EQ(fx.session("s1")->title, "still read");
  const auto failures = logs.matching("background pass failed");
  ASSERT_FALSE(failures.empty());
  EXPECT_THAT(failures.front(), ::testing::HasSubstr("sync failed"));
}

}  // namespace
}  // namespace mewlark::discovery
