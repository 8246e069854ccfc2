#pragma once
// Helpers shared by the usage sources (not part of the library's interface).

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/app/usage/usage_model.h"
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

// Calls `on_line` with each line of the file (without its line break) until the end of the
// file, a read error, or a line that is not UTF-8. False when the file cannot be opened.
template <class OnLine>
bool for_each_utf8_line(const std::filesystem::path& path, OnLine&& on_line) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  constexpr size_t kChunk = 64 * 1024;
  std::string buffer;
  std::string chunk(kChunk, '\0');
  bool stop = false;
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8_fast(line)) {
      stop = true;
      return;
    }
    on_line(line);
  };
  while (!stop) {
    const size_t got = std::fread(chunk.data(), 1, kChunk, file);
    if (got == 0) break;
    std::string_view data(chunk.data(), got);
    size_t start = 0;
    for (size_t nl = data.find('\n'); nl != std::string_view::npos && !stop; nl = data.find('\n', start)) {
      if (buffer.empty()) {
        deliver(data.substr(start, nl - start));
      } else {
        buffer.append(data.substr(start, nl - start));
        deliver(buffer);
        buffer.clear();
      }
      start = nl + 1;
    }
    if (!stop) buffer.append(data.substr(start));
  }
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (!stop && !read_error && !buffer.empty()) deliver(buffer);
  return true;
}

}  // namespace mewlark::usage
