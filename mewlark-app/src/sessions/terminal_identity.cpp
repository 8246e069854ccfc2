#include "mewlark/app/sessions/terminal_identity.h"

#include <nlohmann/json.hpp>

#include "mewlark/base/log.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/place.h"

namespace mewlark {

namespace {
constexpr std::string_view kLogTarget = "mewlark_app_lib::sessions";
}

ChainHost find_chain_host(AppState& state, std::string_view session_id, const terminal::TerminalContext& event) {
  ChainHost found{event.pid_chain, {}, std::nullopt, std::nullopt, std::nullopt};
  {
    auto sessions = state.sessions->lock();
    if (auto it = sessions->find(std::string(session_id)); it != sessions->end()) {
      found.recorded_agent = it->second.identity.agent;
      if (found.chain.empty()) found.chain = it->second.identity.pid_chain;
    }
  }
  // Read outside the lock: the live process table, for a line from another chain.
  found.kept = terminal::terminal_kept_from(found.recorded_agent, event);
  if (found.kept) return found;
  // An agent is read from a chain only while that chain is its sender's own.
  if (!event.pid_chain.empty() && !event.agent && !event.unproven) found.agent = terminal::agent_of_chain(event.pid_chain);
  if (!found.chain.empty()) found.host = terminal::detect_terminal_host_cached(found.chain);
  return found;
}

void stamp_terminal_identity(Session& record, const terminal::TerminalContext& context, const ChainHost& found,
                             bool run_report) {
  // Another event may have recorded another agent since `found` was read: then it is asked again.
  const auto kept = record.identity.agent == found.recorded_agent
                        ? found.kept
                        : terminal::terminal_kept_from(record.identity.agent, context);
  if (kept) {
    MK_INFO(kLogTarget, "hook line from another chain left the session's terminal as it was",
            log::text("session_id", record.id), log::display("reason", *kept));
    return;
  }
  if (!context.pid_chain.empty()) record.identity.pid_chain = context.pid_chain;
  if (context.console_title) record.identity.console_title = context.console_title;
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
