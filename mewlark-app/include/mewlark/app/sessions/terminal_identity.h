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
};

// The event's own chain when it has one, else the chain the session holds now; an empty chain
// needs no host.
ChainHost find_chain_host(AppState& state, std::string_view session_id, const terminal::TerminalContext& event);

// Records the session's terminal identity from the event's terminal context and its stored pid
// chain (the caller stores the event's chain and console title first). Never fails. Runs under
// the sessions lock and must not take it; `found` is used when it is for the chain the session
// holds (else, when another event changed it meanwhile, the host is detected here).
// `run_report`: the event is the relay's own message (not a request record made from one), so
// the terminal facts it lacks are no longer the session's (see terminal::stamp_terminal_identity).
void stamp_terminal_identity(Session& record, const terminal::TerminalContext& context, const ChainHost& found,
                             bool run_report);

}  // namespace mewlark
