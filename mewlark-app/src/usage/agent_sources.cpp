// Codex and Gemini usage from the files those agents write under the user's profile.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"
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

// What tells a later walk that a file is the same, unchanged file.
struct FileVersion {
  int64_t modified = 0;  // platform file time
  off_t size = 0;
  ino_t inode = 0;
  dev_t device = 0;
  bool operator==(const FileVersion&) const = default;
};

// One file of a walk.
struct JsonlEntry {
  fs::path path;
  FileVersion version;
};

// How much of a rollout a search reads: its end.
constexpr size_t kRolloutWindowBytes = 8 * 1024 * 1024;

// Every "jsonl" file under `root`, newest first (equal times in walk order). Entries are looked at
// relative to their open folder, and only names that can be listed or entered are looked at.
std::vector<JsonlEntry> walk_jsonl_files(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::vector<JsonlEntry> found;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) continue;
    const int folder_fd = ::dirfd(listing);
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The extension as a path gives it: after the last dot, which must not be the first byte.
      const size_t dot = name.rfind('.');
      const bool listed_name = dot != std::string_view::npos && dot != 0 && name.substr(dot) == ".jsonl";
      if (!listed_name && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      struct stat info {};
      if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The walk never leaves the tree through a link, and reads regular files only (never a
      // link, a FIFO or a device).
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(folder / name);
      } else if (listed_name && S_ISREG(info.st_mode)) {
        found.push_back({folder / name, {file_time_of(info.st_mtim), info.st_size, info.st_ino, info.st_dev}});
      }
    }
    ::closedir(listing);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.version.modified > b.version.modified; });
  return found;
}

// What each rollout gave, kept while the file is unchanged. A profile holds thousands of old
// rollouts that never change again and, in the worst case, none of them has a rate-limit report:
// every tick would read every one of them twice. So only new or changed files are read; the
// order of the search and its outcome are those of reading everything.
class CodexRateLimitCache {
 public:
  std::optional<UsageSnapshot> search(const std::vector<JsonlEntry>& files, int64_t now_ms) {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (const JsonlEntry& file : files) {
      if (auto known = verdicts_.find(file.path.native()); known != verdicts_.end())
        known->second.generation = generation_;
    }
    std::optional<UsageSnapshot> found;
    for (bool relaxed : {false, true}) {
      for (const JsonlEntry& file : files) {
        const Verdict* verdict = verdict_for(file, now_ms);
        if (!verdict) continue;
        if (const auto& snapshot = relaxed ? verdict->relaxed : verdict->strict) {
          found = *snapshot;
          found->computed_at = now_ms;
          break;
        }
      }
      if (found) break;
    }
    std::erase_if(verdicts_, [&](const auto& item) { return item.second.generation != generation_; });
    return found;
  }

 private:
  struct Verdict {
    FileVersion version;
    uint64_t generation = 0;
    std::unique_ptr<UsageSnapshot> strict;
    std::unique_ptr<UsageSnapshot> relaxed;
  };

  // The file's verdict, read now unless a verdict of this very file version is kept; none when
  // the file cannot be read (it is tried again, as every read is).
  const Verdict* verdict_for(const JsonlEntry& file, int64_t now_ms) {
    auto known = verdicts_.find(file.path.native());
    if (known != verdicts_.end() && known->second.version == file.version) return &known->second;
    // A regular file only, and only its end: the newest rate-limit report is among its last lines.
    auto bytes = read_regular_tail_lines(file.path, kRolloutWindowBytes);
    if (!bytes) return nullptr;
    const std::string text = to_valid_utf8(*bytes);
    Verdict verdict{file.version, generation_, nullptr, nullptr};
    if (auto strict = parse_codex_rate_limits(text, now_ms, false))
      verdict.strict = std::make_unique<UsageSnapshot>(std::move(*strict));
    if (auto relaxed = parse_codex_rate_limits(text, now_ms, true))
      verdict.relaxed = std::make_unique<UsageSnapshot>(std::move(*relaxed));
    return &(verdicts_[file.path.native()] = std::move(verdict));
  }

  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Verdict> verdicts_;
};

CodexRateLimitCache& codex_rate_limit_cache() {
  static CodexRateLimitCache cache;
  return cache;
}

}  // namespace

std::vector<fs::path> collect_jsonl_files(const fs::path& root) {
  std::vector<fs::path> paths;
  for (auto& file : walk_jsonl_files(root)) paths.push_back(std::move(file.path));
  return paths;
}

std::optional<UsageSnapshot> parse_codex_rate_limits(std::string_view text, int64_t now_ms, bool relaxed) {
  std::optional<Json> selected;
  for (std::string_view raw : lines_backward(text, LineEnds::TrailingCr)) {
    const std::string_view line = trim_ws(raw);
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

std::optional<UsageSnapshot> read_codex_usage(int64_t now_ms, UsageSlots& slots) {
  auto root = profile_subfolder(".codex", "sessions");
  if (!root) return std::nullopt;
  auto snapshot = codex_rate_limit_cache().search(walk_jsonl_files(*root), now_ms);
  if (snapshot) slots.store_codex(*snapshot);
  return snapshot;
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
