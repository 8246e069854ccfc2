/*
 * Keeps the cards of one agent in step with its running processes. A pass detects the processes,
 * finds those a session already covers, removes placeholder cards whose process is gone or
 * covered, and then writes a placeholder for each process left over. The card work shares one
 * MergePass, and the update event goes out after that pass has ended, only when something changed.
 */
#include "mewlark/app/discovery/live_merge.h"

#include <fmt/format.h>

#include "mewlark/base/account.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/host.h"

namespace mewlark::discovery {

Session new_card(const std::string& id, std::string_view agent, std::string_view title, std::string terminal,
                 int64_t created_at) {
  Session card;
  card.id = id;
  card.user = account_display_name();
  card.title = std::string(title);
  card.agent = std::string(agent);
  card.terminal = std::move(terminal);
  card.created_at = created_at;
  card.last_event_at = created_at;
  return card;
}

namespace {

// True when the session belongs to `agent`: a hook id with an agent's prefix names its agent;
// otherwise the card's agent does, a blank one being the default agent's (an event without one).
bool session_is_agent(std::string_view session_id, const Session& session, AgentKind agent) {
  std::optional<AgentKind> own = agent_by_id_prefix(session_id);
  if (!own) {
    const std::string_view shown = trim_ws(session.agent);
    own = shown.empty() ? kDefaultAgent : agent_by_display(shown);
  }
  return own == agent;
}

}  // namespace

// Placeholder ids are turned away first, as a placeholder would otherwise cover its own process
// and be removed as stale. With a chain of 40, 30, 20 and live pids 20 and 30, the answer is 30.
std::optional<uint32_t> covered_pid(std::string_view session_id, const Session& session, AgentKind agent,
                                    const PidSet& live) {
  const std::string_view own_prefix = agent_info(agent).live_prefix;
  if (session_id.starts_with(own_prefix) || !session_is_agent(session_id, session, agent)) return std::nullopt;
  // The chain runs from the hook upwards, so the first live agent process in it is the one
  // running this session; any further one is an outer session of the same agent.
  for (uint32_t pid : session.identity.pid_chain)
    if (live.contains(pid)) return pid;
  return std::nullopt;
}

// Gives the id back when its placeholder must go. With live pids 7 and 9, of which 9 is covered,
// the placeholder for 7 stays while those for 9 and 12 are stale. An id with another prefix, or
// without a readable pid after it, is left alone.
std::optional<std::string> stale_live_id(std::string_view prefix, const PidSet& live, const PidSet& covered,
                                         std::string_view session_id) {
  if (!session_id.starts_with(prefix)) return std::nullopt;
  auto pid = parse_pid_suffix(session_id.substr(prefix.size()));
  if (!pid) return std::nullopt;
  if (live.contains(*pid) && !covered.contains(*pid)) return std::nullopt;
  return std::string(session_id);
}

namespace {

// The processes of `live` that a session of `agent` covers (covered_pid).
PidSet covered_pids(const SessionMap& sessions, AgentKind agent, const PidSet& live) {
  PidSet covered;
  for (const auto& [id, record] : sessions)
    if (auto pid = covered_pid(id, record, agent, live)) covered.insert(*pid);
  return covered;
}

}  // namespace

LiveProcessScanner::LiveProcessScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services,
                                       const LiveAgent& agent, Locked<ActivityMap<uint32_t>>& activity)
    : state_(std::move(state)), emitter_(emitter), services_(std::move(services)), agent_(agent), activity_(activity) {}

bool LiveProcessScanner::run_pass() {
  if (services_.sync_wezterm) services_.sync_wezterm();
  return merge(detect());
}

bool LiveProcessScanner::merge(const std::vector<DetectedAgentProcess>& processes) {
  prepare(processes);
  bool changed = false;
  // Copied out of the pass because after_locks() needs the same time once the pass is gone.
  int64_t now_ms = 0;
  {
    MergePass<uint32_t> pass(*state_, activity_);
    now_ms = pass.now_ms;
    begin(pass, processes);
    PidSet live;
    for (const auto& p : processes) live.insert(p.pid);
    const PidSet covered = covered_pids(*pass.sessions, agent_.agent, live);

    // The ids are collected first, since erasing cards inside the loop would disturb the map being
    // walked.
    std::vector<std::string> stale;
    for (const auto& [id, record] : *pass.sessions)
      if (auto hit = stale_live_id(agent_info(agent_.agent).live_prefix, live, covered, id))
        stale.push_back(std::move(*hit));
    pass.remove(stale);
    // Activity history is keyed by pid, so entries of ended processes are dropped and a later
    // process with the same number does not inherit their CPU readings.
    std::erase_if(*pass.activity, [&](const auto& item) { return !live.contains(item.first); });

    // A card removed above is not made again here: its process is either not live, so not in this
    // list, or covered, so sent to the other branch.
    for (const auto& p : processes) {
      if (covered.contains(p.pid)) tend_covering(pass, p, live);
      else merge_placeholder(pass, p);
    }
    changed = pass.changed;
  }
  if (after_locks(now_ms)) changed = true;
  if (changed) {
    MK_INFO(kLogTarget, agent_.refreshed, log::number("count", processes.size()));
    emit_sessions_update(emitter_, *state_);
  }
  return changed;
}

// The id is built from the pid, so each pass finds the same card for the same process. A dismissed
// id returns before anything is sampled or written.
void LiveProcessScanner::merge_placeholder(MergePass<uint32_t>& pass, const DetectedAgentProcess& p) {
  const std::string session_id = fmt::format("{}{}", agent_info(agent_.agent).live_prefix, p.pid);
  if (pass.dismissed.contains(session_id)) return;
  // The terminal the user runs (GNOME Terminal, xterm, tmux, ...), else the agent's own name.
  const std::string name = terminal::host_display_name(p.host_kind, p.host_pid).value_or(std::string(agent_.terminal));
  const bool active = process_activity_status(*pass.activity, p.pid, p.pid, p.cpu_ms, pass.now_ms, true);
  const SessionStatus status = active ? SessionStatus::Active : SessionStatus::Idle;

  // Looked up before pass.card() can add the entry, so a null pointer tells texts() and identity()
  // that the process has no card yet.
  auto found = pass.sessions->find(session_id);
  const Session* existing = found != pass.sessions->end() ? &found->second : nullptr;
  CardTexts shown = texts(p, active, existing, pass.now_ms);
  TerminalIdentity next = identity(p, existing, session_id);
  Session& record = pass.card(session_id, [&] {
    Session card = new_card(session_id, agent_info(agent_.agent).display, agent_.title, name,
                            static_cast<int64_t>(p.created_ms));
    card.status = status;
    // Copied, not moved, because the write below still needs the whole of shown.
    card.agent_says = shown.agent_says;
    card.last_running_event_at = active ? pass.now_ms : 0;
    return card;
  });
  pass.write(record, {std::move(next), name, status, std::move(shown)}, std::nullopt, false,
             agent_.identity_write_clears_tab_id);
}

}  // namespace mewlark::discovery
