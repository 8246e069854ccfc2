#pragma once
// The per-user, per-launch pipe name both the application and the helpers derive.

#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

// User part from the value of USERNAME: "default" when absent or not valid UTF-8; otherwise the
// ASCII letters, digits, '-' and '_' in order, lower-cased (possibly empty).
std::string pipe_user_part(const std::optional<std::string>& username);
// "\\.\pipe\mewlark-<user>-<nonce>" with the user part from the environment's USERNAME.
std::string pipe_name_for(std::string_view nonce);
std::string pipe_name_for(std::string_view user_part, std::string_view nonce);

}  // namespace mewlark
