#pragma once
// The hook path's one call into terminal identity stamping.

#include <cstdint>
#include <string_view>
#include <vector>

#include "mewlark/app/session.h"
#include "mewlark/app/app_state.h"
#include "mewlark/base/json.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/terminal_context.h"

namespace mewlark {

// The terminal host of the pid chain a session holds after an event, found before the sessions
// lock is taken (finding it reads /proc for processes not seen before).
struct ChainHost {
  std::vector<uint32_t> chain;
  terminal::HostDetection host;
  // The agent of an event chain reported without one (an older relay), found now.
  std::optional<platform::ProcessIdentity> agent;
  // The agent the session had recorded when this was found, and why the event may not move the
  // session's terminal then (terminal::terminal_kept_from): its agent still runs elsewhere.
  std::optional<platform::ProcessIdentity> recorded_agent;
  std::optional<std::string> kept;
};

// The event's own chain when it has one, else the chain the session holds now; an empty chain
// needs no host.
ChainHost find_chain_host(AppState& state, std::string_view session_id, const terminal::TerminalContext& event);

// Records the event's pid chain, console title and terminal identity on the session. Never fails.
// While the session's agent still runs, an event from another chain changes none of them (it is
// logged instead); a resume after the agent has ended moves them. Runs under the sessions lock and
// must not take it; `found` is used when it is for the chain the session holds (else, when another
// event changed it meanwhile, the host is detected here) and for the agent it recorded.
// `run_report`: the event is the relay's own message (not a request record made from one), so
// the terminal facts it lacks are no longer the session's (see terminal::stamp_terminal_identity).
void stamp_terminal_identity(Session& record, const terminal::TerminalContext& context, const ChainHost& found,
                             bool run_report);

}  // namespace mewlark
