/*
 * Polls usage figures for Claude, Codex and Gemini on a timer and emits them as one state
 * snapshot. A loop on the io_context hands each tick to a one-thread pool and waits for it to
 * finish. The tick asks its sources in parallel, picks one reading per provider, with cached ones
 * as fallbacks, logs the choice and emits it. The slots join the two halves: the live OAuth and
 * Codex readers get the same object that the choice later consults. The returned task shuts the
 * pool down when it is destroyed.
 */
#include "mewlark/app/usage/usage_task.h"

#include <future>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "mewlark/app/background_pass.h"
#include "mewlark/app/event_emitter.h"
#include "mewlark/app/usage/sources.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"

namespace mewlark::usage {

namespace {

// Picks the first argument that holds a value, so the order of the arguments is the order of
// preference. The result refers to one of the arguments, the last one if all are empty, and must
// be copied before they go away.
template <class... Options>
const std::optional<UsageSnapshot>& first_present(const std::optional<UsageSnapshot>& first,
                                                  const Options&... rest) {
  // Ends the recursion at compile time: with an empty pack the other branch would call
  // first_present without arguments.
  if constexpr (sizeof...(rest) == 0) {
    return first;
  } else {
    return first ? first : first_present(rest...);
  }
}

// Leaves the field out when nothing was chosen or the chosen snapshot names no source.
void add_source_field(std::vector<log::Field>& fields, std::string_view name,
                      const std::optional<UsageSnapshot>& chosen) {
  if (chosen && chosen->source) fields.push_back(log::text(name, *chosen->source));
}

// The tick's loop on the runtime; each tick's blocking reads run on `pool`, not on the
// runtime's threads.
asio::awaitable<void> usage_tick_loop(EventEmitter& emitter, UsageTiming timing, UsageSources sources,
                                      std::shared_ptr<asio::thread_pool> pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timing.first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    // Awaiting the pool's work keeps ticks from overlapping. The lambda may capture by reference
    // because this frame stays suspended until the work is done.
    co_await asio::co_spawn(
        *pool,
        [&]() -> asio::awaitable<void> {
          run_background_pass(kLogTarget, "usage", [&] { run_usage_tick(emitter, sources); });
          co_return;
        },
        asio::use_awaitable);
    // The pause is counted from the end of the tick.
    timer.expires_after(timing.interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

UsageSources usage_sources(ClaudeUsageEndpoint endpoint) {
  auto slots = std::make_shared<UsageSlots>();
  return UsageSources{
      .statusline_fresh = [](int64_t now) { return read_statusline_usage(now, false); },
      .statusline_stale = [](int64_t now) { return read_statusline_usage(now, true); },
      .oauth_live = [endpoint = std::move(endpoint), slots](int64_t now) {
        return fetch_claude_oauth_usage(now, endpoint, *slots);
      },
      .codex_live = [slots](int64_t now) { return read_codex_usage(now, *slots); },
      .gemini_live = &read_gemini_usage,
      .claude_jsonl = &approximate_claude_usage,
      .slots = slots,
  };
}

UsageReadings collect_usage(int64_t now_ms, const UsageSources& sources) {
  // Each source gets a thread of its own, so a slow one does not hold up the others. Capturing the
  // source by reference holds because a future from std::async waits in its destructor, even when
  // a get() below throws.
  auto ask = [now_ms](const UsageSources::Timed& source) {
    return std::async(std::launch::async, [&source, now_ms] { return source(now_ms); });
  };
  auto statusline_fresh = ask(sources.statusline_fresh);
  auto statusline_stale = ask(sources.statusline_stale);
  auto oauth_live = ask(sources.oauth_live);
  auto codex_live = ask(sources.codex_live);
  auto gemini_live = ask(sources.gemini_live);
  auto claude_jsonl = std::async(std::launch::async, [&sources] { return sources.claude_jsonl(); });
  return UsageReadings{
      .statusline_fresh = statusline_fresh.get(),
      .statusline_stale = statusline_stale.get(),
      .oauth_live = oauth_live.get(),
      .codex_live = codex_live.get(),
      .gemini_live = gemini_live.get(),
      .claude_jsonl = claude_jsonl.get(),
  };
}

ProvidersUsage choose_usage(int64_t now_ms, const UsageReadings& readings, const UsageSlots& slots) {
  std::optional<UsageSnapshot> oauth_cache;
  if (!readings.oauth_live) {
    // The file on disk is tried when the slot is empty and also when reuse_cached_usage turned its
    // entry down. Both are held to the same age limit but carry different labels.
    if (auto slot = slots.oauth()) {
      oauth_cache = reuse_cached_usage(*slot, now_ms, label::kOauthCached, kOauthCacheMaxAgeMs);
    }
    if (!oauth_cache) {
      if (auto file = read_oauth_usage_cache()) {
        oauth_cache = reuse_cached_usage(*file, now_ms, label::kOauthDiskCached, kOauthCacheMaxAgeMs);
      }
    }
  }
  std::optional<UsageSnapshot> codex_cache;
  if (!readings.codex_live) {
    if (auto slot = slots.codex()) {
      codex_cache = reuse_cached_usage(*slot, now_ms, label::kCodexCached, kCodexCacheMaxAgeMs);
    }
  }

  ProvidersUsage usage;
  // A cached OAuth reading outranks a stale statusline, and the JSONL approximation comes last.
  // With no fresh statusline and no live OAuth reading, but a usable cache and a stale statusline,
  // the cache wins.
  usage.claude = first_present(readings.statusline_fresh, readings.oauth_live, oauth_cache,
                               readings.statusline_stale, readings.claude_jsonl);
  usage.codex = first_present(readings.codex_live, codex_cache);
  usage.gemini = readings.gemini_live;
  usage.computed_at = now_ms;

  std::vector<log::Field> fields;
  add_source_field(fields, "claude_source", usage.claude);
  add_source_field(fields, "codex_source", usage.codex);
  add_source_field(fields, "gemini_source", usage.gemini);
  fields.push_back(log::boolean("statusline_some", readings.statusline_fresh.has_value()));
  fields.push_back(log::boolean("statusline_stale_some", readings.statusline_stale.has_value()));
  fields.push_back(log::boolean("oauth_some", readings.oauth_live.has_value()));
  fields.push_back(log::boolean("oauth_cache_some", oauth_cache.has_value()));
  fields.push_back(log::boolean("jsonl_some", readings.claude_jsonl.has_value()));
  fields.push_back(log::boolean("codex_some", readings.codex_live.has_value()));
  fields.push_back(log::boolean("codex_cache_some", codex_cache.has_value()));
  fields.push_back(log::boolean("gemini_some", readings.gemini_live.has_value()));
  if (log::enabled(log::Level::Info, kLogTarget)) log::emit(log::Level::Info, kLogTarget, "usage tick", fields);
  return usage;
}

ProvidersUsage run_usage_tick(EventEmitter& emitter, const UsageSources& sources) {
  const int64_t now_ms = now_unix_ms();
  const UsageSlots none;
  // The readings are complete before choose_usage looks into the slots. Sources without slots get
  // a default-constructed set, so choose_usage needs no null case.
  ProvidersUsage usage = choose_usage(now_ms, collect_usage(now_ms, sources), sources.slots ? *sources.slots : none);
  // The snapshot replaces the previous one: an emitter may coalesce it with later ones.
  if (auto sent = emitter.emit_state(events::kUsage, [json = providers_usage_to_json(usage)] { return json; }); !sent) {
    MK_WARN(kLogTarget, "failed to emit usage snapshot", log::display("error", sent.error()));
  }
  return usage;
}

UsageTask::UsageTask(std::shared_ptr<asio::thread_pool> pool) : pool_(std::move(pool)) {}

UsageTask::~UsageTask() {
  // With a pool, stop() drops work that has not started and join() waits for a tick in progress,
  // so destruction can block for as long as that tick's reads take.
  if (!pool_) return;
  pool_->stop();
  pool_->join();
}

UsageTask start_usage_task(EventEmitter& emitter, asio::io_context& io) {
  return start_usage_task(emitter, io, UsageTiming{}, usage_sources());
}

UsageTask start_usage_task(EventEmitter& emitter, asio::io_context& io, UsageTiming timing, UsageSources sources) {
  auto pool = std::make_shared<asio::thread_pool>(1);
  // The detached loop shares the pool with the task but holds the emitter by reference, so the
  // emitter must outlive the loop.
  asio::co_spawn(io, usage_tick_loop(emitter, timing, std::move(sources), pool), asio::detached);
  return UsageTask(std::move(pool));
}

}  // namespace mewlark::usage
