#pragma once
// The two WezTerm switches of the application: whether WezTerm-hosted agents are reported and
// reached at all (support), and whether WezTerm's command line is run (cli). Both follow the
// setting "integrations.wezterm_enabled" once the application is set up; before that the
// variables MEWLARK_EXPERIMENTAL_WEZTERM and MEWLARK_EXPERIMENTAL_WEZTERM_CLI decide. Discovery
// reads them for its scans, and the terminal commands are handed them (terminal::RouteServices).

#include <atomic>
#include <cstdint>
#include <memory>

#include "mewlark/storage/storage.h"
#include "mewlark/terminal/route.h"

namespace mewlark::discovery {

// Overrides: 0 unset (the value at start), 1 forced off, 2 forced on.
enum class ExperimentalSwitch { WezTermSupport, WezTermCli };
std::atomic<uint8_t>& wezterm_support_override();
std::atomic<uint8_t>& wezterm_cli_override();
// The override when set, else the switch's variable trimmed and lower-cased: on for "1", "on",
// "yes", "true".
bool experimental_flag_enabled(ExperimentalSwitch which);
// Both switches as they are now.
terminal::WezTermSwitches wezterm_switches();

// Both overrides follow the boolean setting (off without a store).
void sync_wezterm_integration_state(const std::shared_ptr<Storage>& store);

}  // namespace mewlark::discovery
