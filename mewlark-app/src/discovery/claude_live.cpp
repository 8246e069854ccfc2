/*
 * Matches running claude.exe processes with Claude sessions and the Windows Terminal tabs they sit
 * in. In each merge pass, begin rebuilds the map from pid to tab ordinal, which tend_covering and
 * identity then read, so it has to run before them. tend_covering reduces the sessions covering
 * one process to a single one and refreshes its terminal fields. identity and texts supply a
 * card's terminal and wording, building on an existing session where there is one.
 */
#include "mewlark/app/discovery/claude_live.h"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "mewlark/app/discovery/detected_terminal.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/host.h"

namespace mewlark::discovery {

namespace {

using terminal::TerminalHostKind;

// An absent handle stays absent; the plain integer form can serve as a map key and be compared
// with the session's fields.
std::optional<int64_t> as_handle(const std::optional<platform::WindowHandle>& handle) { return handle; }

// The sort key of keep_one_session_per_process.
auto keep_rank(const Session& s) {
  const TerminalIdentity& id = s.identity;
  const bool has_tab = id.tab_automation_id || id.tab_name || id.tab_index;
  // Tuples compare from left to right, so a later field counts only when all earlier ones tie: a
  // session created at 200 without a tab outranks one created at 100 with a tab and a title.
  return std::make_tuple(s.created_at, s.last_event_at, s.last_event_seq, has_tab, !trim_ws(s.title).empty());
}

// Windows Terminal tab ordinals of processes sharing one window, oldest process leftmost.
std::unordered_map<uint32_t, uint64_t> claude_tab_ordinals(const std::vector<DetectedAgentProcess>& processes,
                                                           const ScannerServices& services) {
  // The window handle is part of the key because one Windows Terminal process can own several
  // windows, each with its own tab numbering. Processes without a handle form a group of their
  // own.
  std::map<std::pair<uint32_t, std::optional<int64_t>>, std::vector<TabKey>> groups;
  for (const auto& p : processes)
    if (p.host_kind == TerminalHostKind::WindowsTerminal && p.host_pid)
      groups[{*p.host_pid, as_handle(p.wt_hwnd)}].push_back({std::to_string(p.pid), static_cast<int64_t>(p.created_ms)});
  std::unordered_map<uint32_t, uint64_t> out;
  for (auto& [window, members] : groups) {
    // Both counts are taken before the vectors are moved away, since the log line below still
    // needs them.
    const size_t candidates = members.size();
    std::vector<uint64_t> ordinals;
    if (services.wt_tab_ordinals_by_name)
      ordinals = services.wt_tab_ordinals_by_name(window.first, window.second, "Claude Code");
    const size_t ordinal_count = ordinals.size();
    auto pairs = pair_keys_with_tab_ordinals(std::move(members), std::move(ordinals));
    // Only this window's processes go without an ordinal; the other windows are still worked
    // through.
    if (pairs.empty()) {
      MK_DEBUG(kLogTarget, "Claude duplicate WT tab names could not be mapped to ordinals",
               log::number("wt_pid", window.first), log::display("wt_hwnd", optional_text(window.second)),
               log::number("candidate_count", candidates), log::number("ordinal_count", ordinal_count));
      continue;
    }
    for (auto& [key, ordinal] : pairs)
      if (auto pid = parse_pid_suffix(key)) out[*pid] = ordinal;
  }
  return out;
}

}  // namespace

// Returns the id with the highest rank. Ids missing from the map are skipped, and the result is
// empty when none is found.
std::optional<std::string> keep_one_session_per_process(const SessionMap& sessions, const std::vector<std::string>& ids) {
  std::optional<std::string> best;
  const Session* best_record = nullptr;
  for (const auto& id : ids) {
    auto found = sessions.find(id);
    if (found == sessions.end()) continue;
    // Written as "not greater" so that a full tie goes to the later id: for a and b with equal
    // ranks, b is kept.
    if (!best_record || !(keep_rank(*best_record) > keep_rank(found->second))) {
      best = id;
      best_record = &found->second;
    }
  }
  return best;
}

namespace {

// Claude Code's placeholder cards: agent, title, terminal, the log event of a change.
constexpr LiveAgent kClaude{AgentKind::Claude, "Claude Code session", "Claude CLI", "Claude live sessions refreshed"};

}  // namespace

// The state is copied into the base and not moved, because the last argument reads it in the same
// call.
ClaudeLiveScanner::ClaudeLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services)
    : LiveProcessScanner(state, emitter, std::move(services), kClaude, *state->claude_live_activity) {}

std::vector<DetectedAgentProcess> ClaudeLiveScanner::detect() {
  std::vector<uint32_t> candidates;
  for (const auto& candidate : snapshot_candidates({"claude.exe"}, services_.processes.get(), this))
    candidates.push_back(candidate.pid);
  return next_claude_process(std::move(candidates), services_.panes);
}

// Replaces the whole map, so an ordinal from an earlier pass cannot pass to a process that reuses
// the pid.
void ClaudeLiveScanner::begin(MergePass<uint32_t>& /*pass*/, const std::vector<DetectedAgentProcess>& processes) {
  // Runs under the locks, as the tab query belongs to the same pass's view of the map.
  tab_ordinals_ = claude_tab_ordinals(processes, services_);
}

// Empty for a process outside Windows Terminal or one whose window could not be paired; callers
// then leave the tab fields as they stand.
std::optional<uint64_t> ClaudeLiveScanner::tab_ordinal(uint32_t pid) const {
  if (auto found = tab_ordinals_.find(pid); found != tab_ordinals_.end()) return found->second;
  return std::nullopt;
}

void ClaudeLiveScanner::tend_covering(MergePass<uint32_t>& pass, const DetectedAgentProcess& p, const PidSet& live) {
  SessionMap& sessions = *pass.sessions;
  // The ids are collected first and erased afterwards, as erasing inside the loop over the map
  // would invalidate its iterator.
  std::vector<std::string> covering;
  for (const auto& [id, record] : sessions)
    if (covered_pid(id, record, AgentKind::Claude, live) == p.pid) covering.push_back(id);

  const auto kept = keep_one_session_per_process(sessions, covering);
  for (const auto& id : covering) {
    if (id == kept) continue;
    if (sessions.erase(id) > 0) {
      pass.changed = true;
      MK_INFO(kLogTarget, "removed duplicate Claude session for same live process", log::number("claude_pid", p.pid),
              log::text("kept_session_id", kept.value_or("")), log::text("removed_session_id", id));
    }
  }
  // Duplicates are removed whatever the host, but only a Windows Terminal process goes on to the
  // refresh. The kept id is never erased above, so the lookup that follows finds it.
  if (!kept || p.host_kind != TerminalHostKind::WindowsTerminal) return;
  Session& record = sessions.at(*kept);
  TerminalIdentity& id = record.identity;
  if (!terminal::is_wt_compatible_host(id.host_kind)) return;
  // Set only when a field really differs, so a pass that finds nothing new neither logs nor stamps
  // the session.
  bool enriched = false;
  auto set = [&enriched](auto& field, const auto& value) {
    if (field != value) {
      field = value;
      enriched = true;
    }
  };
  set(id.host_kind, std::optional<TerminalHostKind>(TerminalHostKind::WindowsTerminal));
  set(id.host_pid, p.host_pid);
  set(id.wt_pid, p.host_pid);
  set(id.wt_hwnd, as_handle(p.wt_hwnd));
  // Fills a gap only; a console handle the session already has is kept.
  if (!id.console_hwnd && p.console_hwnd) set(id.console_hwnd, as_handle(p.console_hwnd));
  const auto ordinal = tab_ordinal(p.pid);
  // An ordinal replaces the other ways of naming a tab. With index 2 and a name recorded, ordinal
  // 2 still enters here, because the leftover name has to be cleared.
  if (ordinal && (id.tab_index != ordinal || id.tab_name)) {
    id.tab_automation_id.reset();
    id.tab_name.reset();
    id.tab_index = ordinal;
    enriched = true;
  }
  if (enriched) {
    MK_INFO(kLogTarget, "enriched Claude session from live Windows Terminal identity", log::text("session_id", *kept),
            log::number("claude_pid", p.pid), log::display("wt_pid", optional_text(id.wt_pid)),
            log::display("wt_hwnd", optional_text(id.wt_hwnd)), log::display("tab_index", optional_text(id.tab_index)));
    pass.stamp(record);
  }
}

TerminalIdentity ClaudeLiveScanner::identity(const DetectedAgentProcess& p, const Session* existing,
                                             const std::string& /*session_id*/) {
  // Starts from the session's recorded identity when there is one, so a known session is not
  // rebuilt from nothing.
  TerminalIdentity next = with_detected_terminal(existing ? existing->identity : TerminalIdentity{}, p);
  if (auto ordinal = tab_ordinal(p.pid)) {  // only a Windows Terminal's processes have one
    next.tab_automation_id.reset();
    next.tab_name.reset();
    next.tab_index = ordinal;
  }
  return next;
}

CardTexts ClaudeLiveScanner::texts(const DetectedAgentProcess& /*process*/, bool active, const Session* existing,
                                   int64_t now_ms) {
  // A hook may have told more than the process does: a title, and a prompt with the agent's line.
  const std::string says = active ? "Claude Code is running" : "Claude Code detected";
  // With no session yet, the card gets the stock title, no prompt, and a last running time of 0
  // unless the process is active now.
  if (!existing) return {std::string(kClaude.title), std::nullopt, says, active ? now_ms : 0};
  // The agent's line is kept only together with a prompt. With a prompt recorded, both stay even
  // if the agent's line is empty; without one, the status text takes its place. An idle process
  // keeps its earlier running time.
  return {
      trim_ws(existing->title).empty() ? std::string(kClaude.title) : existing->title,
      existing->you_say,
      existing->you_say ? existing->agent_says : std::optional<std::string>(says),
      active ? now_ms : existing->last_running_event_at,
  };
}

}  // namespace mewlark::discovery
