// Codex and Gemini usage from the files those agents write under the user's profile.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/base/fs.h"
#include "usage_internal.h"

namespace mewlark::usage {

namespace fs = std::filesystem;

namespace {

// Windows file time (100 ns since 1601) of a stat time, so ordering matches the platform's.
int64_t file_time_of(const struct timespec& at) {
  constexpr int64_t kUnixEpochFileTime = 116'444'736'000'000'000;
  return kUnixEpochFileTime + static_cast<int64_t>(at.tv_sec) * 10'000'000 + at.tv_nsec / 100;
}

std::optional<fs::path> profile_subfolder(std::string_view first, std::string_view second) {
  auto profile = usage_profile_dir();
  if (!profile) return std::nullopt;
  fs::path root = *profile / first / second;
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return std::nullopt;
  return root;
}

struct CodexWindow {
  std::optional<double> percent;
  std::optional<std::string> reset;
};

void apply_codex_entry(const Json& entry, UsageSnapshot& snapshot) {
  if (!entry.is_object()) return;
  CodexWindow window;
  if (const Json* used = json_member(entry, "used_percent"); used && used->is_number()) {
    window.percent = used->get<double>();
  }
  int64_t minutes = 0;
  if (const Json* length = json_member(entry, "window_minutes"); length && !length->is_number_float()) {
    minutes = length->is_number() ? json_signed_integer(*length).value_or(0) : 0;
  }
  if (const Json* reset = json_member(entry, "resets_at"); reset && !reset->is_number_float()) {
    if (auto seconds = json_signed_integer(*reset)) window.reset = unix_seconds_to_rfc3339(*seconds);
  }
  UsageWindow* target = minutes == kCodexSevenDayMinutes  ? &snapshot.seven_day
                        : minutes == kCodexFiveHourMinutes ? &snapshot.five_hour
                                                           : nullptr;
  if (!target) return;
  target->used_percentage = window.percent;
  target->resets_at = std::move(window.reset);
}

}  // namespace

std::vector<fs::path> collect_jsonl_files(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::vector<std::pair<int64_t, fs::path>> found;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) continue;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = folder / name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;
      // Links to folders are files here: the walk never leaves the tree through one.
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(std::move(path));
      } else if (path.extension() == ".jsonl") {
        found.emplace_back(file_time_of(info.st_mtim), std::move(path));
      }
    }
    ::closedir(listing);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> paths;
  paths.reserve(found.size());
  for (auto& item : found) paths.push_back(std::move(item.second));
  return paths;
}

std::optional<UsageSnapshot> parse_codex_rate_limits(std::string_view text, int64_t now_ms, bool relaxed) {
  std::optional<Json> selected;
  size_t end = text.size();
  while (true) {
    const size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (!line.empty()) {
      std::optional<Json> record = parse_json(line);
      if (record && record->is_object()) {
        const std::string* type = json_text(*record, "type");
        if (type && *type == "event_msg") {
          const Json* payload = json_member(*record, "payload");
          if (!payload) return std::nullopt;  // older lines of this file are not looked at
          const std::string* kind = json_text(*payload, "type");
          const Json* rate_limits = payload->is_object() ? json_member(*payload, "rate_limits") : nullptr;
          if (kind && *kind == "token_count" && rate_limits) {
            const std::string* limit_id = json_text(*rate_limits, "limit_id");
            if (relaxed || !limit_id || *limit_id == "codex") {
              selected = std::move(record);
              break;
            }
          }
        }
      }
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  if (!selected) return std::nullopt;
  const Json* limits = &(*selected)["payload"]["rate_limits"];
  UsageSnapshot snapshot;
  if (limits->is_object()) {
    for (const char* key : {"primary", "secondary"}) {
      if (const Json* entry = json_member(*limits, key)) apply_codex_entry(*entry, snapshot);
    }
  }
  if (!snapshot.five_hour.used_percentage && !snapshot.seven_day.used_percentage) return std::nullopt;
  snapshot.computed_at = now_ms;
  snapshot.source = std::string(label::kCodex);
  return snapshot;
}

std::optional<UsageSnapshot> read_codex_usage(int64_t now_ms) {
  auto root = profile_subfolder(".codex", "sessions");
  if (!root) return std::nullopt;
  const std::vector<fs::path> files = collect_jsonl_files(*root);
  for (bool relaxed : {false, true}) {
    for (const fs::path& file : files) {
      auto bytes = read_file(file);
      if (!bytes) continue;
      if (auto snapshot = parse_codex_rate_limits(to_valid_utf8(*bytes), now_ms, relaxed)) {
        store_codex_usage_slot(*snapshot);
        return snapshot;
      }
    }
  }
  return std::nullopt;
}

uint64_t gemini_usage_tokens(const Json* tokens) {
  if (!tokens || !tokens->is_object()) return 0;
  if (auto total = json_unsigned_integer(json_member(*tokens, "total"))) return *total;
  uint64_t sum = 0;
  for (const char* key : {"input", "output", "thoughts", "tool"}) {
    sum += json_unsigned_integer(json_member(*tokens, key)).value_or(0);
  }
  return sum;
}

std::optional<UsageSnapshot> read_gemini_usage(int64_t now_ms) {
  auto root = profile_subfolder(".gemini", "tmp");
  if (!root) return std::nullopt;
  const int64_t week_start = now_ms - kSevenDayWindowSecs * 1000;
  const int64_t five_start = now_ms - kFiveHourWindowSecs * 1000;
  UsageSnapshot snapshot;
  std::unordered_set<std::string> seen;
  for (const fs::path& file : collect_jsonl_files(*root)) {
    for_each_utf8_line(file, [&](std::string_view raw) {
      const std::string_view line = trim_ws(raw);
      if (line.empty()) return;
      std::optional<Json> record = parse_json(line);
      if (!record || !record->is_object()) return;
      const std::string* type = json_text(*record, "type");
      const std::string* id = json_text(*record, "id");
      const std::string* stamp = json_text(*record, "timestamp");
      if (!type || *type != "gemini" || !id || !stamp) return;
      auto at = parse_rfc3339_ms(*stamp);
      if (!at || *at < week_start) return;
      // The first occurrence of an id decides, even when it carries no tokens.
      if (!seen.insert(*id).second) return;
      const uint64_t tokens = gemini_usage_tokens(json_member(*record, "tokens"));
      if (tokens == 0) return;
      count_message(snapshot, tokens, *at, five_start);
    });
  }
  if (snapshot.seven_day.messages == 0) return std::nullopt;
  snapshot.computed_at = now_ms;
  snapshot.source = std::string(label::kGemini);
  return snapshot;
}

}  // namespace mewlark::usage
