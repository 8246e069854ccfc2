/*
 * Answers lookups from a mutex-guarded table of overrides first, then from the process
 * environment.
 */
#include "mewlark/base/env_system.h"

#include <cstdlib>
#include <string>

namespace mewlark {

std::optional<std::string> SystemEnv::get(std::string_view name) const {
  {
    std::lock_guard lock(mutex_);
    // An override without a value also ends the search, hiding a variable the process has set.
    if (auto it = overrides_.find(name); it != overrides_.end()) return it->second;
  }
  // getenv needs a terminating NUL, which a string_view need not have.
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

void SystemEnv::set_override(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  overrides_[std::move(name)] = std::move(value);
}

Env::Overrides SystemEnv::overrides() const {
  std::lock_guard lock(mutex_);
  return Overrides(overrides_.begin(), overrides_.end());
}

Env& DefaultBackend<Env>::instance() {
  static SystemEnv system;
  return system;
}

}  // namespace mewlark
