/*
 * Turns loosely formatted values, such as timestamps, paths written on either platform, pid
 * suffixes and tab positions, into checked results. The functions keep no state between calls.
 * Input that doesn't fit gives an empty result instead of an error, so callers must handle that
 * case.
 */
#include "mewlark/app/discovery/scanner_rules.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "mewlark/base/text.h"
#include "mewlark/base/time.h"

namespace mewlark::discovery {

// Pairs by rank: the key with the lowest sort_time gets the lowest ordinal, and equal times fall
// back to key order. Times 20 and 10 with ordinals 5 and 3 give 10->3, 20->5. Different counts
// give no pairs at all, since one missing entry would shift the others.
std::vector<std::pair<std::string, uint64_t>> pair_keys_with_tab_ordinals(std::vector<TabKey> keys,
                                                                          std::vector<uint64_t> ordinals) {
  std::vector<std::pair<std::string, uint64_t>> pairs;
  if (keys.size() != ordinals.size() || keys.empty()) return pairs;
  std::stable_sort(keys.begin(), keys.end(), [](const TabKey& a, const TabKey& b) {
    if (a.sort_time != b.sort_time) return a.sort_time < b.sort_time;
    return a.key < b.key;
  });
  std::sort(ordinals.begin(), ordinals.end());
  pairs.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(std::move(keys[i].key), ordinals[i]);
  return pairs;
}

std::optional<int64_t> rfc3339_to_unix_ms(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto parsed = parse_rfc3339_ms(value->get_ref<const std::string&>());
  return parsed ? std::optional<int64_t>(*parsed) : std::nullopt;
}

// "C:\work\a.txt\" gives "a.txt"; "C:\" loses its separator, becomes a bare drive and gives
// nothing.
std::optional<std::string> path_file_name_text(std::string_view path) {
  // Separators of both platforms: agent files written on Windows carry backslashes.
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A bare drive prefix ("C:") or a parent reference has no file name.
  if (name.empty() || name == ".." || name == "." ||
      (cut == std::string_view::npos && name.size() == 2 && name[1] == ':'))
    return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  return trimmed_non_empty(name);
}

std::optional<std::string> path_file_name_text(const std::filesystem::path& path) {
  return path_file_name_text(std::string_view(path.native()));
}

// Accepts one leading '+', then digits only: "+42" gives 42, "++42" nothing.
std::optional<uint32_t> parse_pid_suffix(std::string_view suffix) {
  if (suffix.starts_with('+')) suffix.remove_prefix(1);
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value);
  // All digits can still exceed 32 bits: 4294967296 is refused here, not wrapped.
  if (ec != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return value;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  // Subtracting a negative can only overflow upwards, a positive only downwards.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// A zero or negative last_record_at never counts as over, and neither does a gap of exactly
// kQuietTurnOverMs.
bool quiet_turn_is_over(int64_t last_record_at, int64_t now) {
  return last_record_at > 0 && saturating_sub(now, last_record_at) > kQuietTurnOverMs;
}

bool blank_text(const std::optional<std::string>& text) { return !text || trim_ws(*text).empty(); }

std::string optional_text_of(const std::string& value) { return value; }
std::string optional_text_of(int64_t value) { return std::to_string(value); }
std::string optional_text_of(uint64_t value) { return std::to_string(value); }

}  // namespace mewlark::discovery
