#include "mewlark/base/text.h"

#include <cstdint>

#include "mewlark/base/lines.h"

// Everything here works without ICU: the helper programs start on every hook event, and loading
// ICU's libraries costs more than the rest of their run. Full case mapping (to_lower) needs ICU's
// tables and lives in text_case.cpp.

namespace mewlark {

namespace {

// Decodes the code point at `i` and advances it; -1 for an ill-formed sequence, after which `i`
// is past its maximal subpart (the longest start of a well-formed sequence, at least one byte),
// so that each such subpart becomes one U+FFFD.
int32_t next_cp(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra;
  int32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 0; k < extra; ++k, lo = 0x80, hi = 0xBF) {
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) return -1;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  return cp;
}

// The code points with the Unicode White_Space property (a fixed list since Unicode 6.3).
bool is_ws(int32_t c) {
  if (c < 0) return false;
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string without_invalid_utf8_lines(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t cut = text.find('\n');
    const std::string_view line = text.substr(0, cut == std::string_view::npos ? text.size() : cut + 1);
    if (is_valid_utf8(line)) out.append(line);
    text.remove_prefix(line.size());
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_cp(text, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    if (next_cp(bytes, i) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string terminal_safe_text(std::string_view text, bool keep_line_breaks) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      if (keep_line_breaks && (c == '\t' || c == '\n' || c == '\r')) out.push_back(static_cast<char>(c));
      continue;
    }
    // In valid UTF-8 a C1 control is always C2 followed by 80..9F.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string_view trim_start_ws(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    if (!is_ws(next_cp(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_end_ws(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t probe = start;
    int32_t c = next_cp(text, probe);
    if (probe != end || !is_ws(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_ws(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view trim_ws(std::string_view text) { return trim_end_ws(trim_start_ws(text)); }

std::string_view strip_leading_bom(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::string_view trim_line_text(std::string_view text) {
  return trim_start_ws(strip_leading_bom(trim_ws(text)));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ci_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    next_cp(text, i);
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) next_cp(text, i);
  return text.substr(0, i);
}

std::string truncate_chars(std::string_view text, size_t limit, std::string_view suffix) {
  std::string_view head = first_chars(text, limit);
  std::string out(head);
  if (head.size() < text.size()) out.append(suffix);
  return out;
}

std::string first_line_truncated(std::string_view text, size_t limit) {
  return truncate_chars(trim_ws(first_line(text, LineEnds::TrailingCr)), limit, "\xE2\x80\xA6");
}

}  // namespace mewlark
