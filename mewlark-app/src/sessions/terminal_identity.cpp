#include "mewlark/app/sessions/terminal_identity.h"

#include <nlohmann/json.hpp>

#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/place.h"

namespace mewlark {

ChainHost find_chain_host(AppState& state, std::string_view session_id, const terminal::TerminalContext& event) {
  ChainHost found{event.pid_chain, {}, std::nullopt};
  // An agent is read from a chain only while that chain is its sender's own.
  if (!event.pid_chain.empty() && !event.agent && !event.unproven) found.agent = terminal::agent_of_chain(event.pid_chain);
  if (found.chain.empty()) {
    auto sessions = state.sessions->lock();
    if (auto it = sessions->find(std::string(session_id)); it != sessions->end())
      found.chain = it->second.identity.pid_chain;
  }
  if (!found.chain.empty()) found.host = terminal::detect_terminal_host_cached(found.chain);
  return found;
}

void stamp_terminal_identity(Session& record, const terminal::TerminalContext& context, const ChainHost& found,
                             bool run_report) {
  const terminal::HostDetection* host = found.chain == record.identity.pid_chain ? &found.host : nullptr;
  // No tab captures: this platform has no UI Automation to ask for a selected terminal tab.
  if (!context.agent && found.agent && host) {
    terminal::TerminalContext with_agent = context;
    with_agent.agent = found.agent;
    terminal::stamp_terminal_identity(record.identity, record.id, with_agent, {}, host, run_report);
    return;
  }
  terminal::stamp_terminal_identity(record.identity, record.id, context, {}, host, run_report);
}

}  // namespace mewlark
