#pragma once
// What the generated command header (command_protocol.h) builds on: the windows a command's guard
// lets through, the argument types the table checks, and the readers that turn a checked argument
// object into a command's typed arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark {

// None: any window; Main: the bar; Settings: the settings window; Trusted: either of the two.
enum class Guard { None, Main, Settings, Trusted };

enum class ArgType {
  Text,
  Boolean,
  Unsigned,  // a non-negative integer
  Integer,
  Number,
  Object,
  Any,  // any JSON value (null included)
};

struct ArgSpec {
  std::string_view key;  // camelCase
  ArgType type;
  bool optional = false;  // may be missing or null
};

// One argument of an object the table has already checked against the command's ArgSpecs, so
// the value is there and has its type; T is the member type the generator chose for that type.
template <class T>
T read_argument(const Json& args, std::string_view key) {
  const Json& value = *json_member(args, key);
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // A non-negative integer may be held as signed or as unsigned.
    return value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
  } else {
    return value.get<T>();
  }
}

// An optional argument: none when it is missing or null.
template <class T>
std::optional<T> read_optional_argument(const Json& args, std::string_view key) {
  const Json* value = args.is_object() ? json_member(args, key) : nullptr;
  if (!value || value->is_null()) return std::nullopt;
  return read_argument<T>(args, key);
}

}  // namespace mewlark
