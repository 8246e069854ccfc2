#include "mewlark/base/env.h"
#include "mewlark/base/env_system.h"

#include <cstdlib>
#include <string>

namespace mewlark {

std::optional<std::string> SystemEnv::get(std::string_view name) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = overrides_.find(name); it != overrides_.end()) return it->second;
  }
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

std::optional<std::string> env_var(std::string_view name) { return env().get(name); }

std::optional<std::string> env_nonempty(std::string_view name) {
  auto value = env().get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_switch(std::string_view suffix) {
  if (auto value = env().get(std::string("MEWLARK_").append(suffix))) return value;
  return env().get(std::string("TINDREL_").append(suffix));
}

}  // namespace mewlark
