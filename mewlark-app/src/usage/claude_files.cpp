// Claude usage from files: the status-line wrapper's usage.json, the endpoint cache file and
// the token sums of the transcripts.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/app/usage/transcript_line.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/own_file.h"
#include "mewlark/base/paths.h"
#include "usage_internal.h"

namespace mewlark::usage {

namespace fs = std::filesystem;

namespace {

// The status-line file and the endpoint's cache each hold one small reading (a few hundred bytes).
constexpr size_t kMaxUsageFileBytes = 64 * 1024;

const Json* window_member(const Json& root, std::string_view key, std::string_view field) {
  const Json* window = json_object_member(root, key);
  return window ? json_member(*window, field) : nullptr;
}

// `capturedAt` as milliseconds: unsigned values that do not fit, and floats, count as 0.
int64_t captured_at_ms(const Json& captured) {
  if (captured.is_number_float()) return 0;
  return json_signed_integer(captured).value_or(0);
}

// Figures without a usable capture time may be any age, so they never pass as fresh.
bool statusline_is_old(const Json& root, int64_t now_ms) {
  const Json* captured = json_member(root, "capturedAt");
  if (!captured || !captured->is_number()) return true;
  const int64_t at = captured_at_ms(*captured);
  if (at <= 0) return true;
  int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, at, &age)) age = INT64_MIN;
  return age > kStatuslineFreshMs;
}

UsageWindow percent_window(std::optional<double> percentage, std::optional<std::string> reset) {
  UsageWindow window;
  window.used_percentage = percentage;
  window.resets_at = std::move(reset);
  return window;
}

}  // namespace

std::optional<fs::path> usage_runtime_dir() { return local_app_data_dir() / "Mewlark" / "runtime"; }

std::optional<fs::path> oauth_usage_cache_path() {
  auto dir = usage_runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / "oauth-usage-cache.json";
}

std::optional<double> statusline_window_percentage(const Json& root, std::string_view key) {
  const Json* used = window_member(root, key, "usedPercentage");
  if (!used || !used->is_number()) return std::nullopt;
  const double value = used->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  if (value > 0) return value;
  // A window at 0 % without a reset time carries no figure at all.
  const Json* reset = window_member(root, key, "resetsAt");
  if (!reset) return std::nullopt;
  if (reset->is_string() && !reset->get_ref<const std::string&>().empty()) return 0.0;
  if (auto seconds = json_signed_integer(*reset); seconds && *seconds > 0) return 0.0;
  return std::nullopt;
}

std::optional<std::string> statusline_window_reset(const Json& root, std::string_view key) {
  const Json* reset = window_member(root, key, "resetsAt");
  if (!reset) return std::nullopt;
  if (reset->is_string()) {
    const auto& text = reset->get_ref<const std::string&>();
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  if (auto value = json_signed_integer(*reset)) return integer_time_to_rfc3339(*value);
  return std::nullopt;
}

std::optional<UsageSnapshot> read_statusline_usage(int64_t now_ms, bool stale) {
  auto dir = usage_runtime_dir();
  if (!dir) return std::nullopt;
  auto bytes = read_own_file(*dir / "usage.json", kMaxUsageFileBytes, kLogTarget);
  if (!bytes || !*bytes) return std::nullopt;
  std::string_view text = **bytes;
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<Json> root = parse_json(text);
  if (!root) return std::nullopt;
  // Each reading of the file belongs to exactly one of the two modes.
  if (statusline_is_old(*root, now_ms) != stale) return std::nullopt;
  auto five = statusline_window_percentage(*root, "fiveHour");
  auto seven = statusline_window_percentage(*root, "sevenDay");
  if (!five && !seven) return std::nullopt;
  UsageSnapshot snapshot;
  snapshot.five_hour = percent_window(five, statusline_window_reset(*root, "fiveHour"));
  snapshot.seven_day = percent_window(seven, statusline_window_reset(*root, "sevenDay"));
  snapshot.computed_at = now_ms;
  snapshot.source = std::string(stale ? label::kStatuslineCached : label::kStatusline);
  return snapshot;
}

void write_oauth_usage_cache(const UsageSnapshot& snapshot) {
  auto path = oauth_usage_cache_path();
  if (!path) return;
  // Written through a temporary file and renamed, so a reader never sees half a document.
  if (auto written = write_file_atomic(*path, usage_snapshot_to_json(snapshot)); !written) {
    MK_WARN(kLogTarget, "failed to write oauth usage cache", log::display("error", written.error()),
            log::display("path", *path));
  }
}

std::optional<UsageSnapshot> read_oauth_usage_cache() {
  auto path = oauth_usage_cache_path();
  if (!path) return std::nullopt;
  auto bytes = read_own_file(*path, kMaxUsageFileBytes, kLogTarget);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_usage_snapshot(**bytes);
}

namespace {

// The sums of one transcript file, added to `into`.
void count_transcript(const fs::path& path, int64_t started_ms, int64_t five_start, int64_t week_start,
                      UsageSnapshot& into) {
  if (auto written = last_write_unix_ms(path)) {
    const int64_t age_ms = std::max<int64_t>(0, started_ms - *written);
    if (age_ms > kTranscriptMaxAgeSecs * 1000) return;
  }
  for_each_utf8_line(path, [&](std::string_view line) {
    // Only assistant records count; a line that cannot hold the word (raw or escaped) is
    // passed over without parsing it.
    if (line.find("assistant") == std::string_view::npos && line.find("\\u") == std::string_view::npos) return;
    auto record = read_transcript_record(line);
    if (!record || record->type != "assistant") return;
    if (!record->timestamp) return;
    const auto at = parse_rfc3339_ms(*record->timestamp);
    if (!at || *at < week_start) return;
    if (record->tokens == 0) return;
    count_message(into, record->tokens, *at, five_start);
  });
}

void add_counts(UsageWindow& into, const UsageWindow& part) {
  into.tokens += part.tokens;  // wraps like the counters it mirrors
  into.messages += part.messages;
}

}  // namespace

std::optional<UsageSnapshot> approximate_claude_usage() {
  const int64_t started_ms = now_unix_ms();
  const int64_t five_start = started_ms - kFiveHourWindowSecs * 1000;
  const int64_t week_start = started_ms - kSevenDayWindowSecs * 1000;
  UsageSnapshot snapshot;
  snapshot.computed_at = started_ms;

  const fs::path root = user_profile_dir() / ".claude" / "projects";
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return snapshot;  // no projects folder: zero counts without a source

  // The listing comes first: a folder that cannot be listed to the end gives nothing at all,
  // before any file is read.
  std::vector<fs::path> transcripts;
  fs::directory_iterator projects(root, ec);
  if (ec) return std::nullopt;
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code type_ec;
    // A project folder reached through a link is not entered, as the transcript scanner enters none.
    if (projects->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    fs::directory_iterator files(projects->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    for (; files != fs::directory_iterator(); files.increment(ec)) {
      if (ec) return std::nullopt;
      if (files->path().extension() == ".jsonl") transcripts.push_back(files->path());
    }
  }

  // Files are read on several threads, each taking the next unread one; the sums are plain
  // (wrapping) additions, so the merged result does not depend on who read what.
  const size_t workers =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(1, transcripts.size()));
  std::vector<UsageSnapshot> parts(workers);
  std::atomic<size_t> next{0};
  const auto work = [&](UsageSnapshot& part) {
    for (size_t i = next++; i < transcripts.size(); i = next++) {
      count_transcript(transcripts[i], started_ms, five_start, week_start, part);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, std::ref(parts[w]));
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones running take the remaining files
    }
  }
  work(parts[0]);
  for (auto& thread : threads) thread.join();
  for (const auto& part : parts) {
    add_counts(snapshot.five_hour, part.five_hour);
    add_counts(snapshot.seven_day, part.seven_day);
  }
  snapshot.source = std::string(label::kJsonlApprox);
  return snapshot;
}

}  // namespace mewlark::usage
