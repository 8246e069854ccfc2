// Cards of hook events without a session id: they expire once idle for the cleanup setting, by
// the pass alone and through the scanner loops the application starts.

// A standard header first: asio decides on aligned allocation from the C library's feature
// macros, and every translation unit must decide the same way.
#include <cstdlib>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/scanners.h"
#include "mewlark/app/sessions/hook_events.h"
#include "mewlark/app/sessions/idle_expiry.h"
#include "mewlark/storage/storage.h"
#include "mewlark/platform/process_table_fake.h"

namespace mewlark {
namespace {

using namespace std::chrono_literals;
using testing::DiscoveryFixture;
constexpr int64_t kHourMs = 3'600'000;

TEST(IdleExpiry, CleanupTimeComesFromTheSetting) {
  testing::TempDir dir;
  auto store = open_storage_at(dir.path() / "mewlark.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(idle_cleanup_ms(nullptr), 2 * kHourMs);
  EXPECT_EQ(idle_cleanup_ms(*store), 2 * kHourMs);  // never set
  const std::pair<const char*, int64_t> cases[] = {
      {"1", 1}, {"8", 8}, {"0", 2}, {"-1", 2}, {"2.5", 2}, {"4h", 2}, {"", 2}, {"99999999999999999999", 2},
  };
  for (const auto& [text, hours] : cases) {
    ASSERT_TRUE((*store)->set_setting(kIdleCleanupHoursKey, text));
    EXPECT_EQ(idle_cleanup_ms(*store), hours * kHourMs) << text;
  }
}

TEST(IdleExpiry, CardsWithoutIdGoOnceIdleAndOthersStay) {
  DiscoveryFixture fx;
  testing::LogCapture logs;
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"hook_event_name", "UserPromptSubmit"}, {"prompt", "no id"}}));
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "real"}}));
  const std::string old_anon = "anon-" + std::to_string(fx.now());
  ASSERT_TRUE(fx.session(old_anon));
  fx.clock().advance_ms(kHourMs);
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"hook_event_name", "Stop"}}));
  const std::string newer_anon = "anon-" + std::to_string(fx.now());

  // One millisecond short of two hours idle: nothing goes and nothing is sent.
  fx.clock().advance_ms(kHourMs - 1);
  run_anonymous_expiry_pass(fx.state(), fx.emitter());
  EXPECT_TRUE(fx.session(old_anon));
  EXPECT_EQ(fx.session_events(), 0u);

  fx.clock().advance_ms(1);
  run_anonymous_expiry_pass(fx.state(), fx.emitter());
  EXPECT_FALSE(fx.session(old_anon));
  EXPECT_TRUE(fx.session(newer_anon));
  EXPECT_TRUE(fx.session("real"));  // has an id: its end event or its process removes it
  ASSERT_EQ(fx.session_events(), 1u);
  EXPECT_EQ(fx.emitter().events.back().payload.find(old_anon), std::string::npos);
  EXPECT_NE(fx.emitter().events.back().payload.find(newer_anon), std::string::npos);
  EXPECT_EQ(logs.matching("idle session without id expired").size(), 1u);

  fx.clock().advance_ms(kHourMs);
  run_anonymous_expiry_pass(fx.state(), fx.emitter());
  EXPECT_FALSE(fx.session(newer_anon));
  EXPECT_TRUE(fx.session("real"));
  EXPECT_EQ(fx.session_events(), 2u);
}

TEST(IdleExpiry, TheRunningScannersExpireThem) {
  DiscoveryFixture fx;
  platform::FakeProcessTable no_processes;
  platform::ScopedProcessTable processes(no_processes);
  apply_hook_event(fx.state(), agents::HookEvent(Json{{"hook_event_name", "Notification"}}));
  const std::string anon = "anon-" + std::to_string(fx.now());
  ASSERT_TRUE(fx.session(anon));
  fx.clock().advance_ms(3 * kHourMs);

  asio::io_context io;
  discovery::start_discovery_scanners(fx.shared_state(), fx.emitter(), io, {},
                                      discovery::ScannerTiming{5ms, 10ms, 10ms});
  for (int i = 0; i < 500 && fx.session(anon); ++i) io.run_for(10ms);
  EXPECT_FALSE(fx.session(anon));
}

}  // namespace
}  // namespace mewlark
