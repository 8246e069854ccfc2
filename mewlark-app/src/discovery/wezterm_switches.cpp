// The WezTerm switches: two process-wide overrides written together when the setting changes,
// read without a lock by the scans and the terminal commands.

#include "mewlark/app/discovery/wezterm_switches.h"

#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark::discovery {

// 0 means that nothing was stored yet, 1 forces the switch off and 2 forces it on;
// experimental_flag_enabled depends on this encoding.
std::atomic<uint8_t>& wezterm_support_override() {
  static std::atomic<uint8_t> value{0};
  return value;
}

std::atomic<uint8_t>& wezterm_cli_override() {
  static std::atomic<uint8_t> value{0};
  return value;
}

bool experimental_flag_enabled(ExperimentalSwitch which) {
  const bool support = which == ExperimentalSwitch::WezTermSupport;
  uint8_t override_value =
      (support ? wezterm_support_override() : wezterm_cli_override()).load(std::memory_order_relaxed);
  if (override_value == 1) return false;
  if (override_value == 2) return true;
  // The environment counts only while the override is still 0; after the first sync, which stores
  // 1 or 2, it is no longer consulted.
  auto value = env_switch(support ? "EXPERIMENTAL_WEZTERM" : "EXPERIMENTAL_WEZTERM_CLI");
  if (!value || !is_valid_utf8(*value)) return false;
  // " ON " becomes "on" and enables the switch, while "enabled" or "2" leaves it off.
  const std::string v = to_lower(trim_ws(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

terminal::WezTermSwitches wezterm_switches() {
  return {experimental_flag_enabled(ExperimentalSwitch::WezTermSupport),
          experimental_flag_enabled(ExperimentalSwitch::WezTermCli)};
}

void sync_wezterm_integration_state(const std::shared_ptr<Storage>& store) {
  const bool enabled = read_bool_setting(store, "integrations.wezterm_enabled", false);
  // A disabled setting is stored as 1, not 0, because 0 would let the environment variables turn
  // the switch on again.
  const uint8_t value = enabled ? 2 : 1;
  wezterm_support_override().store(value);
  wezterm_cli_override().store(value);
  MK_TRACE(kLogTarget, "WezTerm integration runtime state synced");
}

}  // namespace mewlark::discovery
