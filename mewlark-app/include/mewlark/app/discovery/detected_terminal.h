#pragma once
// Where a process scan found an agent, written into its session's terminal identity: the one
// step the Claude, Codex and Aider scanners share.

#include "mewlark/app/discovery/process_scans.h"
#include "mewlark/terminal/identity.h"

namespace mewlark::discovery {

// `known` with the terminal the scan found: the process chain, the host (its kind and pid), the
// Windows Terminal (its pid only when it hosts the agent) and console windows, the tmux pane and
// the WezTerm pane. A WezTerm session whose scan named no pane keeps the pane it has while its
// host and chain stay the same: the scan names only a pane the agent's processes confirm, and a
// hook event may have named it. Tabs and titles are left as they are.
terminal::TerminalIdentity with_detected_terminal(const terminal::TerminalIdentity& known,
                                                  const DetectedAgentProcess& found);

}  // namespace mewlark::discovery
