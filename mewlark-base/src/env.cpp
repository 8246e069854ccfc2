/*
 * Looks variables up through env() rather than from the process directly.
 */
#include "mewlark/base/env.h"

#include <string>

namespace mewlark {

std::optional<std::string> env_var(std::string_view name) { return env().get(name); }

std::optional<std::string> env_nonempty(std::string_view name) {
  auto value = env().get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_switch(std::string_view suffix) {
  // Presence decides, not content: a MEWLARK_ variable set to empty still hides its TINDREL_
  // counterpart.
  if (auto value = env().get(std::string("MEWLARK_").append(suffix))) return value;
  return env().get(std::string("TINDREL_").append(suffix));
}

}  // namespace mewlark
