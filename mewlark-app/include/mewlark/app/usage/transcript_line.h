#pragma once
// One line of a Claude transcript as the usage approximation reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark::usage {

// What a transcript line contributes: its `type`, `timestamp` and the token counts under
// /message/usage. A key given twice counts with its last value, as in a parsed document; a member
// of the wrong kind reads as absent, and a negative or fractional count as 0.
struct TranscriptRecord {
  std::string type;  // empty when missing or not text
  std::optional<std::string> timestamp;
  uint64_t tokens = 0;  // the four counts added with 64-bit wrap-around
  bool operator==(const TranscriptRecord&) const = default;
};

// Nothing when the line is not exactly one JSON value (strict JSON: no comments, no trailing
// text, finite numbers, paired surrogate escapes) or nests deeper than kJsonMaxDepth. The line
// must already be valid UTF-8; only the few members above are decoded, the rest is validated
// in place without building anything.
std::optional<TranscriptRecord> read_transcript_record(std::string_view line);

}  // namespace mewlark::usage
