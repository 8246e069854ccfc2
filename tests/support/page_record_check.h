#pragma once
// Holds a JSON value that the host sends the page against the record the shared protocol
// (protocol/host_commands.json, its path given as MEWLARK_PROTOCOL_JSON) describes: every field
// sent always is there with its type, no key is sent that the record lacks, and, for an instance
// with every optional field set, each of those is written too.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/base/agent_kind.h"
#include "mewlark/base/json.h"

namespace mewlark::testing {

// The protocol's records section.
inline Json protocol_records() {
  std::ifstream in(MEWLARK_PROTOCOL_JSON);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed) ADD_FAILURE() << "cannot read " << MEWLARK_PROTOCOL_JSON;
  return parsed ? (*parsed)["records"] : Json::object();
}

// Holds a JSON value against a record of the protocol and lists what differs, each with its path.
class RecordCheck {
 public:
  RecordCheck(const Json& records, bool full) : records_(records["list"]), choices_(records["choices"]), full_(full) {}

  std::vector<std::string> problems;

  void record(const Json& value, const std::string& name, const std::string& path) {
    if (!records_.contains(name)) return problem(path, "names no record of the protocol: " + name);
    const Json& described = records_[name];
    if (!value.is_object()) return problem(path, "is not an object");
    if (described.contains("map")) {
      for (const auto& [key, member] : value.items()) type(member, described["map"].get<std::string>(), path + "." + key);
      return;
    }
    for (const auto& [key, member] : value.items()) {
      if (!field_of(described, key)) problem(path + "." + key, "is sent but not described");
    }
    for (const Json& field : described["fields"]) {
      const std::string key = field["name"], at = path + "." + key;
      const auto found = value.find(key);
      if (found == value.end()) {
        if (!field.value("optional", false)) problem(at, "is described as always sent but missing");
        else if (full_) problem(at, "is not written although the instance has it");
      } else if (found->is_null()) {
        // A json field is any value, null included.
        if (!field.value("null", false) && field["type"] != "json") problem(at, "is null");
      } else {
        type(*found, field["type"].get<std::string>(), at);
      }
    }
  }

 private:
  static const Json* field_of(const Json& described, const std::string& key) {
    for (const Json& field : described["fields"])
      if (field["name"] == key) return &field;
    return nullptr;
  }

  void type(const Json& value, const std::string& type_name, const std::string& path) {
    for (const std::string prefix : {"list of ", "map of "}) {
      if (!type_name.starts_with(prefix)) continue;
      const std::string inner = type_name.substr(prefix.size());
      if (prefix == "list of ") {
        if (!value.is_array()) return problem(path, "is not a list");
        for (size_t i = 0; i < value.size(); ++i) type(value[i], inner, fmt_index(path, i));
      } else {
        if (!value.is_object()) return problem(path, "is not a map");
        for (const auto& [key, member] : value.items()) type(member, inner, path + "." + key);
      }
      return;
    }
    bool fits = true;
    if (type_name == "text") fits = value.is_string();
    else if (type_name == "boolean") fits = value.is_boolean();
    else if (type_name == "integer") fits = value.is_number_integer();
    else if (type_name == "unsigned") fits = value.is_number_unsigned();
    else if (type_name == "number") fits = value.is_number();
    else if (type_name == "json") fits = true;
    else if (choices_.contains(type_name)) {
      fits = value.is_string() && is_choice_value(choices_[type_name], value.get<std::string>());
    } else {
      return record(value, type_name, path);
    }
    if (!fits) problem(path, "is not " + type_name + ": " + value.dump());
  }

  // A choice's values are listed, or (`"agents": "hooked"`) the keys of the hooked agents.
  static bool is_choice_value(const Json& choice, const std::string& text) {
    if (choice.value("open", false)) return true;
    if (choice.value("agents", "") == "hooked") {
      const std::optional<AgentKind> agent = agent_by_key(text);
      return agent && agent_info(*agent).hooked();
    }
    const Json& values = choice["values"];
    return std::find(values.begin(), values.end(), text) != values.end();
  }

  static std::string fmt_index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }
  void problem(const std::string& path, const std::string& what) { problems.push_back(path + " " + what); }

  const Json& records_;
  const Json& choices_;
  bool full_;
};

// The value as the page receives it: written as text and read back (integers come back signed or
// unsigned by their sign, as the page's parser sees them).
inline Json sent(const std::string& text) { return parse_json(text).value_or(Json("not JSON: " + text)); }
template <class J>
Json sent(const J& value) {
  return sent(value.dump());
}

}  // namespace mewlark::testing
