// Reads a transcript line in one pass without building a tree: the whole line is checked as
// strict JSON (a malformed line must not count), but only `type`, `timestamp` and the counts
// under /message/usage are decoded. Message content, the bulk of every line, is only skipped.

#include "mewlark/app/usage/transcript_line.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark::usage {

namespace {

// The objects that matter: the root, /message and /message/usage; every other container is
// Elsewhere. `None` is the root value's own "parent".
enum class Place : uint8_t { None, Elsewhere, Root, Message, Usage };

// The member names that matter in those objects.
enum class Key : uint8_t { Other, Type, Timestamp, Message, Usage, Token0, Token1, Token2, Token3 };

constexpr std::array<std::string_view, 4> kTokenKeys = {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                                                        "cache_read_input_tokens"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p` (bounded by `end`); -1 when they are not there.
int code_unit(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The text of a quoted string already checked by `Scanner::string` (rare: only names and values
// that matter and hold escapes come here).
std::string decode(std::string_view quoted) {
  auto text = parse_json(quoted);
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

class Scanner {
 public:
  explicit Scanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  std::optional<TranscriptRecord> run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // as the JSON reader does
    skip_ws();
    if (!value(Place::None, Key::Other, 0)) return std::nullopt;
    skip_ws();
    if (p_ != end_) return std::nullopt;
    for (uint64_t count : counts_) record_.tokens += count;  // wraps like the counters it mirrors
    return std::move(record_);
  }

 private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // Effect of one member's value (a container counts at its start): a new /message or
  // /message/usage replaces the counts read so far, and a member of the wrong kind reads as absent.
  void member(Place parent, Key key, std::string* text, const uint64_t* count) {
    switch (parent) {
      case Place::Root:
        if (key == Key::Type) record_.type = text ? std::move(*text) : std::string();
        if (key == Key::Timestamp) record_.timestamp = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
        if (key == Key::Message) counts_ = {};
        break;
      case Place::Message:
        if (key == Key::Usage) counts_ = {};
        break;
      case Place::Usage:
        if (key >= Key::Token0) counts_[static_cast<size_t>(key) - static_cast<size_t>(Key::Token0)] = count ? *count : 0;
        break;
      default:
        break;
    }
  }

  static Key classify(Place place, std::string_view name) {
    switch (place) {
      case Place::Root:
        if (name == "type") return Key::Type;
        if (name == "timestamp") return Key::Timestamp;
        if (name == "message") return Key::Message;
        return Key::Other;
      case Place::Message:
        return name == "usage" ? Key::Usage : Key::Other;
      case Place::Usage:
        for (size_t i = 0; i < kTokenKeys.size(); ++i) {
          if (name == kTokenKeys[i]) return static_cast<Key>(static_cast<size_t>(Key::Token0) + i);
        }
        return Key::Other;
      default:
        return Key::Other;
    }
  }

  bool value(Place parent, Key key, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        if (depth >= kJsonMaxDepth) return false;
        const bool object = *p_ == '{';
        member(parent, key, nullptr, nullptr);
        Place place = Place::Elsewhere;
        if (object && parent == Place::None) place = Place::Root;
        if (object && parent == Place::Root && key == Key::Message) place = Place::Message;
        if (object && parent == Place::Message && key == Key::Usage) place = Place::Usage;
        ++p_;
        return object ? object_body(place, depth + 1) : array_body(depth + 1);
      }
      case '"': {
        const char* quote = p_;
        bool escaped = false;
        if (!string(escaped)) return false;
        if (parent == Place::Root && (key == Key::Type || key == Key::Timestamp)) {
          std::string text = escaped ? decode(std::string_view(quote, static_cast<size_t>(p_ - quote)))
                                     : std::string(quote + 1, p_ - 1);
          member(parent, key, &text, nullptr);
        } else {
          member(parent, key, nullptr, nullptr);
        }
        return true;
      }
      case 't': return literal("true", parent, key);
      case 'f': return literal("false", parent, key);
      case 'n': return literal("null", parent, key);
      default: return number(parent, key);
    }
  }

  bool literal(std::string_view word, Place parent, Key key) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    member(parent, key, nullptr, nullptr);
    return true;
  }

  bool object_body(Place place, size_t depth) {
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* quote = p_;
      bool escaped = false;
      if (!string(escaped)) return false;
      Key key = Key::Other;
      if (place != Place::Elsewhere) {
        key = escaped ? classify(place, decode(std::string_view(quote, static_cast<size_t>(p_ - quote))))
                      : classify(place, std::string_view(quote + 1, static_cast<size_t>(p_ - 2 - quote)));
      }
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value(place, key, depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  bool array_body(size_t depth) {
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(Place::Elsewhere, Key::Other, depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  // Moves past a string starting at the opening quote. Raw control characters, bad escapes and
  // unpaired surrogate escapes are errors; the bytes themselves are known to be UTF-8.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i control = _mm_set1_epi8(0x1F);
      while (end_ - p_ >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(bytes, control), control));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a raw control character
      escaped = true;
      if (end_ - p_ < 2) return false;
      const char kind = p_[1];
      if (kind == 'u') {
        const int unit = code_unit(p_ + 2, end_);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        p_ += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          const int low = code_unit(p_ + 2, end_);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p_ += 6;
        }
      } else if (std::strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0') {
        p_ += 2;
      } else {
        return false;
      }
    }
  }

  // A JSON number. Integers that do not fit 64 bits are read as floating point, and a number
  // whose value is not finite makes the line invalid, as in the JSON reader.
  bool number(Place parent, Key key) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude);
        overflow |= __builtin_add_overflow(magnitude, static_cast<uint64_t>(*p_ - '0'), &magnitude);
        ++p_;
      }
    }
    bool fractional = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      fractional = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      fractional = true;
    }
    if (negative && !fractional && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) overflow = true;
    if (fractional || overflow) {
      const std::string token(start, p_);
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return false;
      member(parent, key, nullptr, nullptr);
      return true;
    }
    const uint64_t zero = 0;  // a negative count is no count
    member(parent, key, nullptr, negative ? &zero : &magnitude);
    return true;
  }

  const char* p_;
  const char* end_;
  TranscriptRecord record_;
  std::array<uint64_t, 4> counts_{};
};

}  // namespace

std::optional<TranscriptRecord> read_transcript_record(std::string_view line) { return Scanner(line).run(); }

}  // namespace mewlark::usage
