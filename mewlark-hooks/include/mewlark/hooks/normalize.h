#pragma once
// Rewrites an agent's hook payload so the application sees one form per agent: canonical event
// names, prefixed session ids, prompt and reply texts under fixed keys.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mewlark/base/agent_kind.h"

namespace mewlark::hooks {

// Changes the payload object in place; never removes a key.
void normalize_hook_payload(nlohmann::json& object, AgentKind source);

// The member as a string trimmed of Unicode white space, when non-empty after trimming.
std::optional<std::string> json_str_field(const nlohmann::json& object, std::string_view key);
// json_str_field of the object under `outer`.
std::optional<std::string> json_nested_str_field(const nlohmann::json& object, std::string_view outer,
                                                 std::string_view inner);
// `given` when present, else json_str_field(object, "name").
std::optional<std::string> str_field_or_name(std::optional<std::string> given,
                                             const nlohmann::json& object);

}  // namespace mewlark::hooks
