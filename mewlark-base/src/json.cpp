#include "mewlark/base/json.h"

#include <nlohmann/json.hpp>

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

}  // namespace

std::optional<Json> parse_json(std::string_view text, size_t max_depth) {
  if (!within_depth(text, max_depth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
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
