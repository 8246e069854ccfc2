/*
 * Drops sessions whose map key has the anonymous prefix once they have been idle too long. A pass
 * reads the limit from the stored setting, erases the matching records under the session map's
 * lock, then logs each id and emits one update if any were removed. The lock is already released
 * by then.
 */
#include "mewlark/app/sessions/idle_expiry.h"

#include <algorithm>
#include <charconv>

#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/storage/storage.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::sessions";
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMaxIdleCleanupHours = 8'760;  // a year: keeps the product far from overflow

}  // namespace

int64_t idle_cleanup_ms(const std::shared_ptr<Storage>& store) {
  int64_t hours = kDefaultIdleCleanupHours;
  if (store) {
    if (auto value = store->get_setting(kIdleCleanupHoursKey); value && *value) {
      const std::string& text = **value;
      int64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // The whole text must be a number from 1 to 8760, so "12h", "0" and an empty text leave the
      // default. "48" gives 172,800,000 ms.
      if (ec == std::errc() && end == text.data() + text.size() && parsed >= 1 && parsed <= kMaxIdleCleanupHours)
        hours = parsed;
    }
  }
  return hours * kHourMs;
}

std::vector<std::string> expire_anonymous_sessions(AppState& state, int64_t now_ms, int64_t max_idle_ms) {
  std::vector<std::string> removed;
  auto sessions = state.sessions->lock();
  for (auto it = sessions->begin(); it != sessions->end();) {
    const Session& record = it->second;
    // A record with no event later than its creation is aged from its creation.
    const int64_t last = std::max(record.created_at, record.last_event_at);
    if (it->first.starts_with(kAnonymousSessionPrefix) && last <= now_ms - max_idle_ms) {
      removed.push_back(it->first);
      // Erasing invalidates this iterator, so the loop goes on from the one erase returns.
      it = sessions->erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void run_anonymous_expiry_pass(AppState& state, EventEmitter& emitter) {
  const int64_t max_idle_ms = idle_cleanup_ms(state.storage);
  const auto removed = expire_anonymous_sessions(state, now_unix_ms(), max_idle_ms);
  for (const auto& id : removed)
    MK_INFO(kLogTarget, "idle session without id expired — removed from store", log::text("session_id", id));
  if (!removed.empty()) emit_sessions_update(emitter, state);
}

}  // namespace mewlark
