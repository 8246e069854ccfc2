#pragma once
// Rules shared by the four discovery scanners: the per-process activity test, tab-ordinal
// pairing, the ids they make, and how they read times, titles and log fields from agent files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/base/agent_kind.h"
#include "mewlark/base/json.h"

namespace mewlark::discovery {

inline constexpr std::string_view kLogTarget = "mewlark_app_lib";
// The ids the scanners make and match, as the agent table gives them.
inline constexpr std::string_view kClaudeLivePrefix = agent_info(AgentKind::Claude).live_prefix;
inline constexpr std::string_view kCodexPrefix = agent_info(AgentKind::Codex).id_prefix;

using PidSet = std::unordered_set<uint32_t>;

// A CPU rise of this much between passes keeps a process active for kActiveWindowMs.
inline constexpr uint64_t kActiveCpuRiseMs = 15;
inline constexpr int64_t kActiveWindowMs = 15'000;

// Creates or updates the activity entry of `key` and tells whether the process counts as active
// at `now_ms`. A new key, another pid behind the key, or a CPU time that went down starts over:
// active for 15 s when `start_active`, else inactive.
template <class Key>
bool process_activity_status(std::unordered_map<Key, ProcessActivity>& map, const Key& key, uint32_t pid,
                             uint64_t cpu_ms, int64_t now_ms, bool start_active);

// A key with its sort time, as paired with tab ordinals.
struct TabKey {
  std::string key;
  int64_t sort_time = 0;
};
// Oldest key to the smallest ordinal; empty when the counts differ or both are zero.
std::vector<std::pair<std::string, uint64_t>> pair_keys_with_tab_ordinals(std::vector<TabKey> keys,
                                                                          std::vector<uint64_t> ordinals);

// An optional JSON value holding RFC 3339 text, as Unix ms; none for anything else (a number too).
std::optional<int64_t> rfc3339_to_unix_ms(const Json* value);
// The last path component, valid UTF-8 and trimmed; none when there is no non-blank one.
std::optional<std::string> path_file_name_text(const std::filesystem::path& path);
std::optional<std::string> path_file_name_text(std::string_view path);
// An unsigned 32-bit decimal: optional "+", then digits only, no overflow.
std::optional<uint32_t> parse_pid_suffix(std::string_view suffix);
// a - b, saturating at the limits of the range.
int64_t saturating_sub(int64_t a, int64_t b);
// A turn that an agent's file shows running, with no record for longer than this, is over: the
// agent was stopped, or ended the turn in a way its file does not record. Codex rollouts and
// Claude Code transcripts share the rule (for Codex, the CPU rule of its live process still tells
// a long command apart).
inline constexpr int64_t kQuietTurnOverMs = 300'000;
// True when a file's newest record, at `last_record_at` (> 0), is quiet for longer than the rule.
bool quiet_turn_is_over(int64_t last_record_at, int64_t now);
// True for an absent text or one that is only white space.
bool blank_text(const std::optional<std::string>& text);
// A log field value of an optional: the value, or "None".
template <class T>
std::string optional_text(const std::optional<T>& value);

// --- template definitions ---

std::string optional_text_of(const std::string& value);
std::string optional_text_of(int64_t value);
std::string optional_text_of(uint64_t value);
inline std::string optional_text_of(uint32_t value) { return optional_text_of(static_cast<uint64_t>(value)); }

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? optional_text_of(*value) : std::string("None");
}

template <class Key>
bool process_activity_status(std::unordered_map<Key, ProcessActivity>& map, const Key& key, uint32_t pid,
                             uint64_t cpu_ms, int64_t now_ms, bool start_active) {
  const int64_t fresh_until = start_active ? now_ms + kActiveWindowMs : 0;
  auto [it, inserted] = map.try_emplace(key);
  ProcessActivity& entry = it->second;
  const uint64_t stored = static_cast<uint64_t>(entry.last_cpu_ms);
  if (inserted || entry.pid != pid || cpu_ms < stored) {
    entry.last_cpu_ms = static_cast<int64_t>(cpu_ms);
    entry.active_until_ms = fresh_until;
    entry.pid = pid;
  } else {
    if (cpu_ms - stored >= kActiveCpuRiseMs) entry.active_until_ms = now_ms + kActiveWindowMs;
    entry.last_cpu_ms = static_cast<int64_t>(cpu_ms);
  }
  return entry.active_until_ms >= now_ms;
}

}  // namespace mewlark::discovery
