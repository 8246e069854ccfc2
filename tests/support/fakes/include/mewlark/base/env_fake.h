/*
 * Keeps a test's environment variables in a map, seeded by the constructor and then changed by
 * set, which leaves the real process environment alone.
 */
#pragma once
// An environment for tests, held in a map.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/base/env.h"

namespace mewlark {

class FakeEnv final : public Env {
 public:
  FakeEnv() = default;
  FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

 private:
  // The transparent std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace mewlark
