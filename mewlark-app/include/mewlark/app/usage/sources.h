#pragma once
// The six usage sources of a tick: the Claude status-line file (fresh and stale), the Claude
// usage endpoint with its cache file, the Claude transcripts, the Codex rollout files and the
// Gemini files. Every source answers with an optional snapshot and never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/app/usage/usage_model.h"

namespace mewlark::usage {

inline constexpr int64_t kStatuslineFreshMs = 1'800'000;
inline constexpr int64_t kUsageHttpTimeoutMs = 8'000;
inline constexpr size_t kBodyPrefixChars = 200;
inline constexpr int64_t kTranscriptMaxAgeSecs = 608'400;
inline constexpr int64_t kCodexFiveHourMinutes = 300;
inline constexpr int64_t kCodexSevenDayMinutes = 10'080;

// --- Claude: status-line file and endpoint cache ---

// <LocalAppData>/Mewlark/runtime, by the same folder rule the status-line wrapper writes with.
std::optional<std::filesystem::path> usage_runtime_dir();
std::optional<std::filesystem::path> oauth_usage_cache_path();

std::optional<UsageSnapshot> read_statusline_usage(int64_t now_ms, bool stale);
std::optional<double> statusline_window_percentage(const nlohmann::json& root, std::string_view key);
std::optional<std::string> statusline_window_reset(const nlohmann::json& root, std::string_view key);

void write_oauth_usage_cache(const UsageSnapshot& snapshot);
std::optional<UsageSnapshot> read_oauth_usage_cache();

// --- Claude: usage endpoint ---

inline constexpr std::string_view kClaudeApiBase = "https://api.anthropic.com";

// Where the endpoint request goes. The application gives the Claude host, and nothing a user's
// settings, files or environment hold reaches this: the user's access token is sent to that host
// alone. (A test names its own server on the loopback here, with the certificate to trust.)
struct ClaudeUsageEndpoint {
  std::string base_url{kClaudeApiBase};
  std::string ca_file;  // empty: the system's certificates
  int64_t timeout_ms = kUsageHttpTimeoutMs;
};

// Asks the Claude usage endpoint with the user's access token. On success the answer also goes
// into the OAuth slot and the cache file.
std::optional<UsageSnapshot> fetch_claude_oauth_usage(int64_t now_ms, const ClaudeUsageEndpoint& endpoint,
                                                      UsageSlots& slots);
// The snapshot of a 2xx answer body, or nothing (with its WARN) when it holds no percentage.
std::optional<UsageSnapshot> parse_claude_oauth_answer(std::string_view body, int64_t now_ms);
std::optional<std::string> parse_reset_time(const nlohmann::json& window);


// --- Claude: transcripts ---

std::optional<UsageSnapshot> approximate_claude_usage();

// --- Codex and Gemini ---

// Every file with the extension "jsonl" under `root` (links not followed), newest first.
std::vector<std::filesystem::path> collect_jsonl_files(const std::filesystem::path& root);
// On success the reading also goes into the Codex slot.
std::optional<UsageSnapshot> read_codex_usage(int64_t now_ms, UsageSlots& slots);
std::optional<UsageSnapshot> parse_codex_rate_limits(std::string_view text, int64_t now_ms, bool relaxed);
std::optional<UsageSnapshot> read_gemini_usage(int64_t now_ms);
uint64_t gemini_usage_tokens(const nlohmann::json* tokens);

}  // namespace mewlark::usage
