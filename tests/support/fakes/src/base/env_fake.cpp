/*
 * Looks variables up in `vars_` alone; an absent name reads as nullopt, and unsetting one changes
 * nothing.
 */
#include "mewlark/base/env_fake.h"

namespace mewlark {

std::optional<std::string> FakeEnv::get(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

void FakeEnv::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

}  // namespace mewlark
