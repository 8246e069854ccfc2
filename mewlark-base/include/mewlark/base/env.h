#pragma once
// Environment access that tells an absent variable from an empty one. The process
// environment is never modified after start-up; overrides live in our own map.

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
