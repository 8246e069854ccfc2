// The application's WezTerm switches: an override set from the setting wins, else the variable.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::discovery {
namespace {

// Runs pairs of stored override and environment variable through both ways of reading the switch,
// which must agree.
struct SwitchCase {
  uint8_t override_value;
  std::optional<std::string> variable;
  bool on;
};

TEST(ExperimentalSwitches, OverrideWinsThenTheVariable) {
  // Override 1 forces off despite "true", 2 forces on without a variable, and 0 defers to the
  // variable, where " Yes " is on but "2" is off.
  const SwitchCase cases[] = {
      {1, "true", false}, {2, std::nullopt, true}, {0, " Yes ", true}, {0, "2", false},
      {0, "enabled", false}, {0, "ON", true},     {0, std::nullopt, false}, {0, "1", true},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    if (c.variable) env.set("MEWLARK_EXPERIMENTAL_WEZTERM_CLI", *c.variable);
    ScopedEnv scoped(env);
    wezterm_cli_override().store(c.override_value);
    EXPECT_EQ(experimental_flag_enabled(ExperimentalSwitch::WezTermCli), c.on)
        << int(c.override_value) << " " << c.variable.value_or("<absent>");
    // Neither CLI input may turn on the other switch.
    EXPECT_FALSE(experimental_flag_enabled(ExperimentalSwitch::WezTermSupport));
    EXPECT_EQ(wezterm_switches().cli, c.on);
  }
  // The override outlives this test, so later ones need it back at 0.
  wezterm_cli_override().store(0);
}

}  // namespace
}  // namespace mewlark::discovery
