#pragma once
// The usage task: 2 s after set-up, then 300 s after the end of each tick, it asks the six
// sources for a reading, picks one reading per provider by a fixed preference, and sends the
// result to every window as `mewlark:usage`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "mewlark/app/usage/sources.h"
#include "mewlark/app/usage/usage_model.h"

namespace asio {
class io_context;
class thread_pool;
}

namespace mewlark {
class EventEmitter;
}

namespace mewlark::usage {

inline constexpr std::chrono::seconds kUsageFirstTickDelay{2};
inline constexpr std::chrono::seconds kUsageTickInterval{300};

// The six readings of one tick, in the order the sources are asked.
struct UsageReadings {
  std::optional<UsageSnapshot> statusline_fresh;
  std::optional<UsageSnapshot> statusline_stale;
  std::optional<UsageSnapshot> oauth_live;
  std::optional<UsageSnapshot> codex_live;
  std::optional<UsageSnapshot> gemini_live;
  std::optional<UsageSnapshot> claude_jsonl;
};

// The sources a tick asks; replaceable so that the loop can be driven with scripted readings.
struct UsageSources {
  using Timed = std::function<std::optional<UsageSnapshot>(int64_t now_ms)>;
  Timed statusline_fresh;
  Timed statusline_stale;
  Timed oauth_live;
  Timed codex_live;
  Timed gemini_live;
  std::function<std::optional<UsageSnapshot>()> claude_jsonl;
  // The last live readings, which the live sources fill and a tick's choice falls back on.
  std::shared_ptr<UsageSlots> slots = std::make_shared<UsageSlots>();
};

// The real sources of this meter (status line, endpoint, Codex, Gemini, transcripts), with slots
// of their own; the application binds them once, with the Claude host.
UsageSources usage_sources(ClaudeUsageEndpoint endpoint = {});

struct UsageTiming {
  std::chrono::milliseconds first_delay = kUsageFirstTickDelay;
  std::chrono::milliseconds interval = kUsageTickInterval;
};

// Runs the six sources at once and returns when all have answered.
UsageReadings collect_usage(int64_t now_ms, const UsageSources& sources);
// Applies the cache rules to one tick's readings (the slots, then the cache file), chooses one
// reading per provider, logs the "usage tick" record and returns the payload.
ProvidersUsage choose_usage(int64_t now_ms, const UsageReadings& readings, const UsageSlots& slots);
// One whole tick: clock, sources, choice, emit (an emit failure is logged).
ProvidersUsage run_usage_tick(EventEmitter& emitter, const UsageSources& sources);

// The running task: its loop on the runtime and the thread its ticks read on. Destroying it
// waits for a tick in flight and takes no more; only then may the runtime (into which that tick
// completes) and the emitter (to which it sends) be destroyed. The app keeps it for its life.
class UsageTask {
 public:
  explicit UsageTask(std::shared_ptr<asio::thread_pool> pool);
  UsageTask(UsageTask&&) noexcept = default;
  UsageTask& operator=(UsageTask&&) noexcept = delete;
  UsageTask(const UsageTask&) = delete;
  UsageTask& operator=(const UsageTask&) = delete;
  ~UsageTask();

 private:
  std::shared_ptr<asio::thread_pool> pool_;
};

// Starts the usage task on `io`. Called once from set-up, before the discovery scanners.
[[nodiscard]] UsageTask start_usage_task(EventEmitter& emitter, asio::io_context& io);
[[nodiscard]] UsageTask start_usage_task(EventEmitter& emitter, asio::io_context& io, UsageTiming timing,
                                         UsageSources sources);

}  // namespace mewlark::usage
