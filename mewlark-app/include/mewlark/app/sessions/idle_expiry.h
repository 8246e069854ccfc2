#pragma once
// Cards made for hook events that carry no session id ("anon-<ms>"): no end event, process or
// file can ever name them, so they are removed once idle for the "Idle session cleanup" time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/app_state.h"

namespace mewlark {

class EventEmitter;

inline constexpr std::string_view kAnonymousSessionPrefix = "anon-";
inline constexpr std::string_view kIdleCleanupHoursKey = "general.idle_cleanup_hours";
inline constexpr int64_t kDefaultIdleCleanupHours = 2;

// The stored whole number of hours (1 to 8760) in milliseconds; the default of 2 hours when
// there is no store, no value, a read error or any other text.
int64_t idle_cleanup_ms(const std::shared_ptr<Storage>& store);

// Removes every "anon-" record whose latest event is at least `max_idle_ms` before `now_ms`
// and returns their ids. Takes the sessions lock.
std::vector<std::string> expire_anonymous_sessions(AppState& state, int64_t now_ms, int64_t max_idle_ms);

// One periodic pass: reads the setting, removes what expired, logs each id and emits the list
// once when anything went. Must not be called while holding AppState::sessions.
void run_anonymous_expiry_pass(AppState& state, EventEmitter& emitter);

}  // namespace mewlark
