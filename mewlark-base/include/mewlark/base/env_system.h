#pragma once
// The real process environment, with this process's own overrides on top.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/base/env.h"

namespace mewlark {

// Reads the real process environment, with an override map consulted first.
class SystemEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  // Overrides a variable for this process and the children it starts (nullopt: make it absent).
  void set_override(std::string name, std::optional<std::string> value);
  Overrides overrides() const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> overrides_;
};

}  // namespace mewlark
