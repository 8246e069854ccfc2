#pragma once
// JSON values (nlohmann), parsed without exceptions and written with keys in byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mewlark {

using Json = nlohmann::json;

inline constexpr size_t kJsonMaxDepth = 128;

// One JSON value, or nullopt when the text does not parse, has trailing content (a NUL byte
// included: the reader would stop there) or nests deeper than `max_depth`.
std::optional<Json> parse_json(std::string_view text, size_t max_depth = kJsonMaxDepth);
// Why parse_json refuses `text`, found without building the value, so a hostile text costs one
// linear pass: "nesting deeper than N levels" when it nests too deep, else the parser's own
// message, cut to a bounded length (the message quotes the offending token, which may be huge).
// Empty when the text is accepted.
std::string json_error_text(std::string_view text, size_t max_depth = kJsonMaxDepth);
// The text of the first number in a JSON text that our writer would not write back as the same
// value (an integer beyond 64 bits, or digits a double cannot hold, such as
// 123456789012345678901234567890 or 1e400); nothing when every number survives a rewrite.
// The text should already have parsed with parse_json.
std::optional<std::string> first_inexact_number(std::string_view text);
// Where the text's first NUL byte is, if it has one (JSON text never holds one; the reader
// would take it for the end of the text and drop what follows).
std::optional<size_t> first_nul_byte(std::string_view text);
// The first member name that appears twice in one object of a JSON text: the reader keeps only
// the last value, so rewriting the document would lose the others. Nothing when every object's
// names are distinct (or the text does not parse).
std::optional<std::string> first_repeated_member(std::string_view text);
// Compact text (no line break), object keys in byte order, UTF-8 kept, invalid UTF-8 replaced.
std::string to_json_compact(const Json& value);
// Two-space indented text with object keys in byte order and no final newline.
std::string to_json_pretty(const Json& value);

// Typed member readers: absent, or of another type, gives nullptr / nullopt.
const std::string* json_text(const Json& object, std::string_view key);
const Json* json_member(const Json& object, std::string_view key);
const Json* json_object_member(const Json& object, std::string_view key);
const Json* json_array_member(const Json& object, std::string_view key);
std::optional<int64_t> json_i64(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

}  // namespace mewlark
