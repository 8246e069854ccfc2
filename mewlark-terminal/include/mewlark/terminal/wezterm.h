#pragma once
// The WezTerm calls the application makes besides the route (its discovery and its settings
// page). Each runs the `wezterm` program as a short-lived child (at most 1.2 seconds), whatever
// the WezTerm switch says: whether WezTerm is switched on is the caller's to check. Every call
// blocks its thread while a child runs: call them from workers, never the UI thread.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/platform/process_table.h"

namespace mewlark::terminal {

struct WezTermPaneGuess {
  std::string pane_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> title;
  std::optional<std::string> socket;
  // True only for a pane the agent's own processes name (WEZTERM_PANE in their environment). A
  // pane picked by its title or as the only pane may be someone else's: good enough to focus,
  // never to store on a session or to close.
  bool confirmed = false;
};

// The pane of a session without a recorded pane, asked of the WezTerm GUI `host_pid`: the pane
// its processes name (confirmed), else a guess from the panes' titles.
std::optional<WezTermPaneGuess> infer_wezterm_pane(std::span<const platform::Pid> pid_chain,
                                                   std::optional<platform::Pid> host_pid);
// The socket of the WezTerm GUI process `pid` ("gui-sock-<pid>" in WezTerm's socket folder).
std::string wezterm_socket_for_pid(platform::Pid pid);

struct WezTermIntegrationStatus {
  bool enabled = false;
  bool source_available = false;
  bool responding = false;
  uint64_t pane_count = 0;
  bool timed_out = false;
  std::string message;
};
// The settings page's status: `sync` copies the setting into the switches; `read_enabled` reads
// the setting. Probes WezTerm whatever the setting says.
WezTermIntegrationStatus wezterm_integration_status(const std::function<void()>& sync,
                                                    const std::function<bool()>& read_enabled);
// {"enabled", "sourceAvailable", "responding", "paneCount", "timedOut", "message"}.
void to_json(nlohmann::json& out, const WezTermIntegrationStatus& status);

// Set-up's probe of a switched-on integration: probes and logs "WezTerm integration startup
// status" (or, switched off, logs "WezTerm integration disabled at startup" without probing).
void log_wezterm_startup_status(bool enabled);

}  // namespace mewlark::terminal
