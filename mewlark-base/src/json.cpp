#include "mewlark/base/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "mewlark/base/text.h"

namespace mewlark {

namespace {

// Nesting depth of arrays and objects, counted outside strings, so a hostile document is
// refused before the parser recurses into it.
bool within_depth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

// The library's own syntax-only reader (the one behind Json::accept) that also keeps the error:
// no tree is built behind it. sax_parse calls the handler through its static type, so this
// parse_error is the one used.
struct SyntaxCheck : nlohmann::detail::json_sax_acceptor<Json> {
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    message = error.what();
    return false;
  }
  std::string message;
};

// Finds the first member name repeated within one object: the reader keeps only the last of
// them, so the others would be lost when the document is written back.
struct RepeatCheck : nlohmann::detail::json_sax_acceptor<Json> {
  bool start_object(std::size_t) {
    open.emplace_back();
    return true;
  }
  bool end_object() {
    open.pop_back();
    return true;
  }
  bool key(std::string& name) {
    if (!open.back().insert(name).second) {
      repeated = name;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
};

constexpr size_t kErrorTextChars = 200;

// A JSON number as sign, significant digits and exponent, so that two texts of one value
// compare equal ("1.10" and "1.1", "1e2" and "100.0").
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty (and not negative) for zero
  int64_t exponent = 0;
  bool operator==(const Decimal&) const = default;
};

std::optional<Decimal> decimal_of(std::string_view text) {
  Decimal out;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') out.negative = true, ++i;
  int64_t fraction_digits = 0;
  bool any = false, in_fraction = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (!(out.digits.empty() && c == '0')) out.digits += c;  // leading zeros carry no value
      if (in_fraction) ++fraction_digits;
    } else if (c == '.' && !in_fraction) {
      in_fraction = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i] == '-', ++i;
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // Saturate: a value this far out is no double anyway.
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  out.exponent = exponent - fraction_digits;
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back(), ++out.exponent;
  if (out.digits.empty()) out = Decimal{};  // zero: "-0" reads back as 0, the same value
  return out;
}

// True when our writer puts the number back as the value `token` denotes: the reader holds it
// as a 64-bit integer or a double, and the writer writes the shortest text of that double.
bool writes_back_exactly(std::string_view token) {
  Json value = Json::parse(token.begin(), token.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return false;
  std::optional<Decimal> read = decimal_of(token);
  std::optional<Decimal> written = decimal_of(value.dump());
  return read && written && *read == *written;
}

// Index of the quote that ends the string opened at `open` (the text's size when none does).
size_t closing_quote(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i;
  }
  return text.size();
}

}  // namespace

std::optional<std::string> first_inexact_number(std::string_view text) {
  constexpr std::string_view kNumberChars = "0123456789+-.eE";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = closing_quote(text, i);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = text.find_first_not_of(kNumberChars, i);
      std::string_view token = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (!writes_back_exactly(token)) return std::string(token);
      i += token.size() - 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_repeated_member(std::string_view text) {
  RepeatCheck check;
  Json::sax_parse(text.begin(), text.end(), &check);
  return check.repeated;
}

std::optional<size_t> first_nul_byte(std::string_view text) {
  const size_t at = text.find('\0');
  return at == std::string_view::npos ? std::nullopt : std::optional<size_t>(at);
}

std::optional<Json> parse_json(std::string_view text, size_t max_depth) {
  // The reader stops at a NUL byte as if the text ended there: what follows would be dropped.
  if (first_nul_byte(text)) return std::nullopt;
  if (!within_depth(text, max_depth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string json_error_text(std::string_view text, size_t max_depth) {
  if (auto at = first_nul_byte(text)) return fmt::format("NUL byte at offset {}", *at);
  if (!within_depth(text, max_depth)) return fmt::format("nesting deeper than {} levels", max_depth);
  SyntaxCheck check;
  Json::sax_parse(text.begin(), text.end(), &check);
  if (check.message.empty()) return {};
  const std::string_view head = std::string_view(check.message).substr(0, kErrorTextChars * 4);
  return truncate_chars(to_valid_utf8(head), kErrorTextChars, "\xE2\x80\xA6");
}

std::string to_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* json_text(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const Json* json_object_member(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* json_array_member(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  return m && m->is_array() ? m : nullptr;
}

std::optional<int64_t> json_i64(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

}  // namespace mewlark
