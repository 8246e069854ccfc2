#include "mewlark/app/sessions/terminal_identity.h"

#include <nlohmann/json.hpp>

#include "mewlark/terminal/identity.h"

namespace mewlark {

ChainHost find_chain_host(AppState& state, std::string_view session_id, const std::vector<uint32_t>& event_chain) {
  ChainHost found{event_chain, {}};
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
  terminal::stamp_terminal_identity(record.identity, record.id, context, {}, host, run_report);
}

}  // namespace mewlark
