#pragma once
// Unicode text helpers (UTF-8 in std::string). Only to_lower needs ICU; the rest does not load it.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The text less every line ("\n"-ended, or the last one) that is not valid UTF-8: one line cut
// short by a crash in the middle of a write costs that line, not the rest of the file.
std::string without_invalid_utf8_lines(std::string_view text);

// Trims characters with the Unicode White_Space property (invalid UTF-8 is left alone).
std::string_view trim_ws(std::string_view text);
std::string_view trim_start_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);
// The text trimmed as above; nothing when that leaves it empty, or when there is no text.
std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text);
inline std::optional<std::string> trimmed_non_empty(const std::string* text) {
  return text ? trimmed_non_empty(std::string_view(*text)) : std::nullopt;
}
// Removes every leading U+FEFF.
std::string_view strip_leading_bom(std::string_view text);
// Trim, drop leading byte-order marks, trim the start again (how pipe lines are cleaned).
std::string_view trim_line_text(std::string_view text);

// Full Unicode lower-casing (ICU's root rules).
std::string to_lower(std::string_view text);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Number of Unicode scalar values.
size_t char_count(std::string_view text);
// The first `count` scalar values.
std::string_view first_chars(std::string_view text, size_t count);
// The first line (without a final CR), trimmed, cut to `limit` characters with "…" after a cut.
std::string first_line_truncated(std::string_view text, size_t limit);
// Cut to `limit` characters and append `suffix` when anything was cut.
std::string truncate_chars(std::string_view text, size_t limit, std::string_view suffix);

bool starts_with_ci_ascii(std::string_view text, std::string_view prefix);

// The whole text as a decimal number of type T: digits only (a '-' first for signed types),
// nothing before or after them, within T's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Text bound for a terminal, which acts on control characters instead of showing them: C0 and DEL
// are removed, and C1 (U+0080..U+009F, the bytes C2 80..C2 9F) too. Bytes that are not UTF-8
// become U+FFFD first, so that no lone byte (9B, 9D) can stand for a C1 control either.
// `keep_line_breaks` keeps CR, LF and TAB, for text shown in lines.
std::string terminal_safe_text(std::string_view text, bool keep_line_breaks);
// A title, which sits inside an escape sequence: every control character removed, line breaks
// and tabs too. Every title written to a terminal passes here.
inline std::string terminal_title_text(std::string_view text) { return terminal_safe_text(text, false); }

}  // namespace mewlark
