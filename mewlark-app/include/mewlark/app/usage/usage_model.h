#pragma once
// The usage meter's records (one provider's five-hour and seven-day windows), their exact JSON
// form (the `mewlark:usage` payload and the endpoint cache file share it), the strict reader of
// a cached snapshot, the two slots of the last live readings and the reuse rule for cached
// readings.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/app/commands/command_protocol.h"
#include "mewlark/base/time.h"

namespace mewlark::usage {

inline constexpr std::string_view kLogTarget = "mewlark_app_lib::usage";

inline constexpr int64_t kFiveHourWindowSecs = 18'000;
inline constexpr int64_t kSevenDayWindowSecs = 604'800;
inline constexpr int64_t kOauthCacheMaxAgeMs = 21'600'000;
// The last Codex reading of this run is shown for as long as a cached Claude answer.
inline constexpr int64_t kCodexCacheMaxAgeMs = kOauthCacheMaxAgeMs;
// An integer time above this is in milliseconds, at or below it in seconds.
inline constexpr int64_t kMillisecondTimestampAbove = 10'000'000'000;

// Source labels of a snapshot.
namespace label {
inline constexpr std::string_view kStatusline = "statusline";
inline constexpr std::string_view kStatuslineCached = "statusline-cached";
inline constexpr std::string_view kOauth = "anthropic-oauth";
inline constexpr std::string_view kOauthCached = "anthropic-oauth-cached";
inline constexpr std::string_view kOauthDiskCached = "anthropic-oauth-disk-cached";
inline constexpr std::string_view kJsonlApprox = "jsonl-approx";
inline constexpr std::string_view kCodex = "codex-jsonl";
inline constexpr std::string_view kCodexCached = "codex-jsonl-cached";
inline constexpr std::string_view kGemini = "gemini-jsonl";
}  // namespace label

struct UsageWindow {
  uint64_t tokens = 0;
  uint64_t messages = 0;
  std::optional<double> used_percentage;  // as the provider reports it, never clamped
  std::optional<std::string> resets_at;   // normally RFC 3339 text

  bool operator==(const UsageWindow&) const = default;
};

struct UsageSnapshot {
  UsageWindow five_hour;
  UsageWindow seven_day;
  int64_t computed_at = 0;  // Unix ms
  std::optional<std::string> source;

  bool operator==(const UsageSnapshot&) const = default;
};

struct ProvidersUsage {
  std::optional<UsageSnapshot> claude;
  std::optional<UsageSnapshot> codex;
  std::optional<UsageSnapshot> gemini;
  int64_t computed_at = 0;  // start of the tick, Unix ms

  bool operator==(const ProvidersUsage&) const = default;
};

// Compact JSON, keys in declaration order, absent optionals left out, percentages as the
// shortest round-tripping decimal with a fraction part (12.0), non-finite ones as null.
std::string usage_snapshot_to_json(const UsageSnapshot& snapshot);
std::string providers_usage_to_json(const ProvidersUsage& usage);
// The percentage text of the writer ("12.0", "37.5", "null").
std::string percentage_json(double value);

// Reads a snapshot back strictly: required keys present once, numbers of the right kind,
// nothing but white space after the document. Unknown keys are skipped.
std::optional<UsageSnapshot> parse_usage_snapshot(std::string_view text);

// A copy of `cached` labelled `label`, keeping its own `computed_at`; none when that time is
// missing (0 or less) or more than `max_age_ms` before now.
std::optional<UsageSnapshot> reuse_cached_usage(const UsageSnapshot& cached, int64_t now_ms,
                                                std::string_view label, int64_t max_age_ms);

// Seconds (or milliseconds above kMillisecondTimestampAbove) since 1970 as UTC RFC 3339 text
// with the offset +00:00 and no fraction; none outside the years 0000..9999.
std::optional<std::string> integer_time_to_rfc3339(int64_t value);

// The two slots of the last live readings: the last Claude endpoint answer and the last Codex
// reading of this run. Empty at start, replaced by each success, never cleared. The application's
// sources share one set for the life of the process (usage_sources).
class UsageSlots {
 public:
  std::optional<UsageSnapshot> oauth() const;
  void store_oauth(const UsageSnapshot& snapshot);
  std::optional<UsageSnapshot> codex() const;
  void store_codex(const UsageSnapshot& snapshot);

 private:
  mutable std::mutex mutex_;  // held only to copy in or out
  std::optional<UsageSnapshot> oauth_;
  std::optional<UsageSnapshot> codex_;
};

}  // namespace mewlark::usage
