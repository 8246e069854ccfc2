#pragma once
// Environment access that tells an absent variable from an empty one. The process
// environment is never modified after start-up; overrides live in our own map.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/base/backend.h"

namespace mewlark {

class Env {
 public:
  virtual ~Env() = default;
  // nullopt when the variable is absent; a present variable may hold the empty text.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // What this process changed on top of the environment it was started with, for the children
  // it starts (nullopt: removed). Children see what `get` sees without anyone calling setenv.
  using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;
  virtual Overrides overrides() const { return {}; }
};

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

class FakeEnv final : public Env {
 public:
  FakeEnv() = default;
  FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

template <>
struct DefaultBackend<Env> {
  static Env& instance();
};

inline Env& env() { return Backend<Env>::get(); }
using ScopedEnv = ScopedBackend<Env>;

// The variable's value, or nullopt when absent.
std::optional<std::string> env_var(std::string_view name);
// The variable's value, or nullopt when absent or empty.
std::optional<std::string> env_nonempty(std::string_view name);
// `MEWLARK_<suffix>` when present, else `TINDREL_<suffix>`, else nullopt.
std::optional<std::string> env_switch(std::string_view suffix);

}  // namespace mewlark
