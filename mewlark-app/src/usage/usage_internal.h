#pragma once
// Helpers shared by the usage sources (not part of the library's interface).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/app/usage/usage_model.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"
#include "mewlark/base/text.h"

namespace mewlark::usage {

// A JSON integer that fits a signed 64-bit value (an unsigned one up to the limit, or a
// negative one); floats and everything else give none.
std::optional<int64_t> json_signed_integer(const Json& value);
// A JSON integer at or above 0 as unsigned 64-bit; none otherwise.
std::optional<uint64_t> json_unsigned_integer(const Json* value);
// Parses a JSON document, keeping the parser's error text.
std::expected<Json, std::string> parse_json_reporting(std::string_view text);
// The agents' profile folder: USERPROFILE, else HOME (non-empty values only).
std::optional<std::filesystem::path> usage_profile_dir();
// The file's last write time in Unix ms (following links); none when it cannot be read.
std::optional<int64_t> last_write_unix_ms(const std::filesystem::path& path);

// Adds one message of `tokens` to the seven-day window, and to the five-hour window when it was
// written at or after `five_start_ms`.
inline void count_message(UsageSnapshot& snapshot, uint64_t tokens, int64_t at_ms, int64_t five_start_ms) {
  snapshot.seven_day.tokens += tokens;
  snapshot.seven_day.messages += 1;
  if (at_ms >= five_start_ms) {
    snapshot.five_hour.tokens += tokens;
    snapshot.five_hour.messages += 1;
  }
}

// is_valid_utf8 with the ASCII runs that make up most of a transcript skipped 16 bytes at a time;
// only the multi-byte sequences themselves are checked one by one.
bool is_valid_utf8_fast(std::string_view text);

// The longest line the usage readers take; a longer one is passed over whole.
inline constexpr size_t kMaxUsageLineBytes = 32 * 1024 * 1024;

// Calls `on_line` with each line of the file (without its line break) up to the size the file had
// when it was opened, passing over a line that is not UTF-8 or is longer than
// `kMaxUsageLineBytes`. Only a regular file is read (`RegularFile`: never a link, a FIFO or a
// device). False when the file cannot be opened.
template <class OnLine>
bool for_each_utf8_line(const std::filesystem::path& path, OnLine&& on_line) {
  auto file = RegularFile::open(path);
  if (!file) return false;
  constexpr size_t kChunk = 64 * 1024;
  std::string buffer;
  bool overlong = false;  // the line being collected passed the limit: dropped up to its end
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_valid_utf8_fast(line)) on_line(line);
  };
  for (uint64_t offset = 0; offset < file->size();) {
    auto chunk = file->read_at(offset, kChunk);
    if (!chunk || chunk->empty()) break;
    offset += chunk->size();
    std::string_view data = *chunk;
    size_t start = 0;
    for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
      const std::string_view piece = data.substr(start, nl - start);
      if (overlong || buffer.size() + piece.size() > kMaxUsageLineBytes) {
        // the end of a line too long to take
      } else if (buffer.empty()) {
        deliver(piece);
      } else {
        buffer.append(piece);
        deliver(buffer);
      }
      buffer.clear();
      overlong = false;
      start = nl + 1;
    }
    const std::string_view rest = data.substr(start);
    if (overlong || buffer.size() + rest.size() > kMaxUsageLineBytes) {
      overlong = true;
      buffer.clear();
      buffer.shrink_to_fit();
    } else {
      buffer.append(rest);
    }
  }
  if (!overlong && !buffer.empty()) deliver(buffer);
  return true;
}

}  // namespace mewlark::usage
