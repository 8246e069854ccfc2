#include "mewlark/app/discovery/codex_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "mewlark/app/discovery/detected_terminal.h"
#include "mewlark/app/discovery/live_merge.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/account.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/host.h"

namespace mewlark::discovery {

namespace {

using terminal::TerminalHostKind;

constexpr int64_t kStopHoldMs = 12'000;
constexpr int64_t kRecentRunningMs = 30'000;
constexpr int64_t kFreshProcessMs = 30'001;
// Codex's cards: the agent's display name, and its terminal's name where the host gives none (the
// relay's own for Codex).
constexpr const AgentKindInfo& kCodex = agent_info(AgentKind::Codex);

int64_t distance(int64_t a, int64_t b) {
  const int64_t d = saturating_sub(a, b);
  return d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : (d < 0 ? -d : d);
}

}  // namespace

std::vector<RolloutProcessPair> match_rollouts_to_processes(const std::vector<CodexRolloutSummary>& summaries,
                                                            const std::vector<DetectedCodexProcess>& processes,
                                                            const CodexHookChains& hook_chains) {
  std::vector<bool> summary_used(summaries.size());
  std::vector<RolloutProcessPair> pairs;
  const auto pair = [&](size_t s, size_t p) {
    summary_used[s] = true;
    pairs.push_back({s, p, distance(static_cast<int64_t>(processes[p].created_ms), summaries[s].started_at)});
  };
  const auto holds_open = [](const DetectedCodexProcess& p, const std::string& file_name) {
    return p.open_rollouts && !file_name.empty() &&
           std::find(p.open_rollouts->begin(), p.open_rollouts->end(), file_name) != p.open_rollouts->end();
  };
  // The rollout file is open in the process: it writes that conversation.
  for (size_t s = 0; s < summaries.size(); ++s)
    for (size_t p = 0; p < processes.size() && !summary_used[s]; ++p)
      if (holds_open(processes[p], summaries[s].file_name)) pair(s, p);
  // A hook event of the conversation came from inside the process: the process is in the event's
  // chain, under the same parent (a pid reused by a later process has another one).
  const auto in_chain = [](const std::vector<uint32_t>& chain, const DetectedCodexProcess& p) {
    auto at = std::find(chain.begin(), chain.end(), p.pid);
    if (at == chain.end()) return false;
    const bool chain_has_parent = at + 1 != chain.end();
    const bool process_has_parent = p.pid_chain.size() > 1;
    return chain_has_parent == process_has_parent && (!chain_has_parent || *(at + 1) == p.pid_chain[1]);
  };
  for (size_t s = 0; s < summaries.size(); ++s) {
    if (summary_used[s]) continue;
    auto chain = hook_chains.find(summaries[s].id);
    if (chain == hook_chains.end()) continue;
    for (size_t p = 0; p < processes.size() && !summary_used[s]; ++p)
      if (in_chain(chain->second, processes[p])) pair(s, p);
  }
  // Started to resume it, and writing no other conversation (after /new it writes the new one).
  for (size_t p = 0; p < processes.size(); ++p) {
    const auto& resume = processes[p].resume_session_id;
    if (!resume) continue;
    const bool writes_other = processes[p].open_rollouts &&
                              std::any_of(summaries.begin(), summaries.end(), [&](const CodexRolloutSummary& other) {
                                return other.id != *resume && holds_open(processes[p], other.file_name);
                              });
    if (writes_other) continue;
    for (size_t s = 0; s < summaries.size(); ++s) {
      if (summary_used[s] || summaries[s].id != *resume) continue;
      pair(s, p);
      break;
    }
  }
  return pairs;
}

std::vector<DetectedCodexProcess> HeldRollouts::held(std::vector<DetectedCodexProcess> processes, int64_t now_ms) {
  std::map<Key, std::map<std::string, int64_t>> seen;
  for (DetectedCodexProcess& p : processes) {
    if (!p.open_rollouts) continue;  // unreadable: nothing to note, nothing to give
    const Key key{p.pid, p.created_ms};
    auto before = first_seen_.find(key);
    std::map<std::string, int64_t>& files = seen[key];
    std::vector<std::string> held;
    for (std::string& name : *p.open_rollouts) {
      int64_t since = now_ms;
      if (before != first_seen_.end())
        if (auto at = before->second.find(name); at != before->second.end()) since = at->second;
      files[name] = since;
      if (saturating_sub(now_ms, since) >= kHeldOpenMs) held.push_back(std::move(name));
    }
    p.open_rollouts = std::move(held);
  }
  first_seen_ = std::move(seen);
  return processes;
}

namespace {

CodexTabOrdinals codex_tab_ordinals(const std::vector<CodexRolloutSummary>& summaries, const ScannerServices& services) {
  struct GroupKey {
    std::optional<int64_t> wt_hwnd;
    std::string project;
    uint32_t host_pid;
    auto operator<=>(const GroupKey&) const = default;
  };
  std::map<GroupKey, std::vector<TabKey>> groups;
  for (const auto& summary : summaries) {
    const auto& p = summary.process;
    if (!p || p->host_kind != TerminalHostKind::WindowsTerminal || !p->host_pid || !summary.cwd) continue;
    auto project = path_file_name_text(std::string_view(*summary.cwd));
    if (!project) continue;
    groups[{p->wt_hwnd, *project, *p->host_pid}].push_back({summary.id, static_cast<int64_t>(p->created_ms)});
  }
  CodexTabOrdinals out;
  for (auto& [group, members] : groups) {
    if (members.size() < 2) continue;
    const size_t candidates = members.size();
    std::vector<uint64_t> ordinals;
    if (services.wt_tab_ordinals_by_name)
      ordinals = services.wt_tab_ordinals_by_name(group.host_pid, group.wt_hwnd, group.project);
    const size_t ordinal_count = ordinals.size();
    auto pairs = pair_keys_with_tab_ordinals(std::move(members), std::move(ordinals));
    if (pairs.empty()) {
      MK_DEBUG(kLogTarget, "Codex duplicate WT tab names could not be mapped to ordinals",
               log::number("wt_pid", group.host_pid), log::display("wt_hwnd", optional_text(group.wt_hwnd)),
               log::text("project", group.project), log::number("candidate_count", candidates),
               log::number("ordinal_count", ordinal_count));
      continue;
    }
    for (auto& [id, ordinal] : pairs) out[id] = ordinal;
  }
  return out;
}

IdeSessionCounts codex_ide_session_counts(const std::vector<CodexRolloutSummary>& summaries) {
  IdeSessionCounts counts;
  for (const auto& summary : summaries) {
    const auto& p = summary.process;
    if (!p || !p->host_pid) continue;
    if (p->host_kind != TerminalHostKind::VsCode && p->host_kind != TerminalHostKind::Cursor) continue;
    ++counts[{p->host_kind, *p->host_pid}];
  }
  return counts;
}

// The terminal identity the session of one paired rollout is to hold: the process's host, windows
// and panes, and its tab (captured in an editor, by its ordinal or name in Windows Terminal, else
// the one the session has). What the scan does not decide stays as the existing session holds it.
TerminalIdentity resolve_codex_terminal_identity(const CodexRolloutSummary& summary, const Session* existing,
                                                 std::string_view session_key, SessionStatus status,
                                                 const CodexTabOrdinals& tab_ordinals, const IdeSessionCounts& ide_counts,
                                                 int64_t now_ms, const ScannerServices& services) {
  const DetectedCodexProcess& p = *summary.process;
  const TerminalIdentity* known = existing ? &existing->identity : nullptr;
  TerminalIdentity out = with_detected_terminal(known ? *known : TerminalIdentity{}, p);
  const std::string_view host_kind = terminal::host_kind_key(p.host_kind);

  const bool ide = p.host_kind == TerminalHostKind::VsCode || p.host_kind == TerminalHostKind::Cursor;
  if (ide && p.host_pid) {
    auto count = ide_counts.find({p.host_kind, *p.host_pid});
    const bool single = count != ide_counts.end() && count->second == 1;
    const bool fresh = status == SessionStatus::Active &&
                       saturating_sub(now_ms, static_cast<int64_t>(p.created_ms)) < kFreshProcessMs;
    const bool no_tab = !known || (!known->tab_automation_id && !known->tab_name && !known->tab_index);
    if ((single || fresh) && no_tab && services.capture_ide_terminal_tab) {
      if (auto tab = services.capture_ide_terminal_tab(*p.host_pid)) {
        MK_INFO(kLogTarget, "captured VS Code/Cursor live Codex terminal tab identity", log::text("session_id", session_key),
                log::text("host_kind", host_kind), log::number("host_pid", *p.host_pid),
                log::display("tab_automation_id", optional_text(tab->automation_id)),
                log::display("tab_name", optional_text(tab->name)), log::display("tab_index", optional_text(tab->ordinal)));
        // An editor's tab is kept as captured; the Windows Terminal rules below do not apply to it.
        out.tab_automation_id = tab->automation_id;
        out.tab_name = tab->name;
        out.tab_index = tab->ordinal;
        return out;
      }
      MK_DEBUG(kLogTarget, "VS Code/Cursor live Codex tab identity capture returned no selected terminal TabItem",
               log::text("session_id", session_key), log::text("host_kind", host_kind), log::number("host_pid", *p.host_pid));
    }
  }

  if (auto ordinal = tab_ordinals.find(summary.id); ordinal != tab_ordinals.end()) {
    out.tab_automation_id.reset();
    out.tab_name.reset();
    out.tab_index = ordinal->second;
  } else if (known && known->wt_pid == out.wt_pid && known->wt_hwnd == out.wt_hwnd &&
             (known->tab_index || !blank_text(known->tab_name))) {
    // The session keeps the tab it already has in this window.
  } else if (p.host_kind == TerminalHostKind::WindowsTerminal && p.host_pid && summary.cwd) {
    if (auto project = path_file_name_text(std::string_view(*summary.cwd)); project && services.infer_wt_tab_by_name)
      if (auto name = services.infer_wt_tab_by_name(*p.host_pid, p.wt_hwnd, *project)) {
        out.tab_automation_id.reset();
        out.tab_name = std::move(name);
        out.tab_index.reset();
      }
  }
  return out;
}

// What a paired rollout's card shows in one pass, besides where it runs.
struct RolloutShown {
  SessionStatus status;
  CardTexts texts;
  bool hook_running = false;  // a recent hook event said the turn runs, after the rollout's last line
};

// From the rollout's status (`status`, with the process's activity already taken in): a Stop
// hook holds the card idle for a while; a hook event newer than the rollout keeps it active; and
// the texts a newer hook event wrote stay until the rollout moves on.
RolloutShown rollout_shown(const CodexRolloutSummary& summary, const Session* existing, SessionStatus status,
                           StopTimes& stop_times, const std::string& key, int64_t now_ms) {
  RolloutShown shown{status, {summary.title, summary.you_say, summary.agent_says}};
  if (auto stop = stop_times.find(key); stop != stop_times.end()) {
    shown.status = SessionStatus::Idle;
    if (stop->second <= 0 || saturating_sub(now_ms, stop->second) >= kStopHoldMs) stop_times.erase(stop);
  } else {
    const int64_t r = existing ? existing->last_running_event_at : 0;
    if (r > 0 && r > summary.last_event_at && saturating_sub(now_ms, r) < kRecentRunningMs) {
      shown.hook_running = true;
      if (shown.status == SessionStatus::Idle) shown.status = SessionStatus::Active;
    }
  }
  if (existing && existing->last_event_at > summary.last_event_at &&
      (!trim_ws(existing->title).empty() || !blank_text(existing->you_say) || !blank_text(existing->agent_says)))
    shown.texts = {existing->title, existing->you_say, existing->agent_says};
  return shown;
}

}  // namespace

CodexSessionScanner::CodexSessionScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services)
    : state_(std::move(state)), emitter_(emitter), services_(std::move(services)) {}

bool CodexSessionScanner::run_pass() {
  std::vector<CodexRolloutSummary> summaries;
  std::vector<DetectedCodexProcess> processes;
  const std::filesystem::path profile = user_profile_dir();
  RecentListing listing = std::optional<std::vector<RecentFile>>();
  if (!profile.empty())
    listing = tree_.list(profile / ".codex" / "sessions", 8);
  if (!listing) {
    MK_DEBUG(kLogTarget, "failed to load Codex sessions", log::display("error", listing.error()));
    return false;
  }
  if (*listing) {
    cache_.prune(**listing);
    for (const auto& file : **listing) {
      auto summary = cache_.summary_for(file, "failed to parse Codex rollout");
      if (!summary) continue;
      // The status depends on the clock: a cached summary's is derived again in every pass.
      summary->status = derive_session_status(summary->working, summary->task_complete, summary->compacting,
                                              summary->compact_finished, summary->last_event_at, now_unix_ms());
      summaries.push_back(std::move(*summary));
    }
  }
  // Without a listing the processes still decide which hook-made cards stay; the snapshot is
  // skipped only when there is no card to keep.
  bool scan = listing->has_value();
  if (!scan) {
    auto sessions = state_->sessions->lock();
    scan = std::any_of(sessions->begin(), sessions->end(),
                       [](const auto& item) { return item.first.starts_with(kCodexPrefix); });
  }
  PidSet codex_pids;
  if (scan) {
    std::vector<uint32_t> candidates;
    for (const auto& candidate : snapshot_candidates({"codex.exe"}, services_.processes.get(), this)) {
      candidates.push_back(candidate.pid);
      codex_pids.insert(candidate.pid);
    }
    // The switches matter to placing Codex processes alone; a pass with none to place leaves
    // them to the next one, instead of reading the setting four times a second for nothing.
    if (*listing && !candidates.empty()) {
      if (services_.sync_wezterm) services_.sync_wezterm();
      processes = next_codex_process(std::move(candidates), services_.panes);
    }
  }
  processes = held_.held(std::move(processes), clock().monotonic_ms());
  return merge(std::move(summaries), processes, std::move(codex_pids));
}

bool CodexSessionScanner::merge(std::vector<CodexRolloutSummary> summaries,
                                const std::vector<DetectedCodexProcess>& processes, std::optional<PidSet> codex_pids) {
  if (!codex_pids) {
    codex_pids.emplace();
    for (const auto& p : processes) codex_pids->insert(p.pid);
  }
  pair_rollouts(summaries, processes);
  size_t count = 0, active_count = 0;
  for (const auto& summary : summaries) {
    if (summary.process) ++count;
    if (summary.status == SessionStatus::Active) ++active_count;
  }
  const RolloutPassView view{account_display_name(), codex_tab_ordinals(summaries, services_),
                             codex_ide_session_counts(summaries)};
  const int64_t now_ms = now_unix_ms();

  bool changed = false;
  {
    MergePass<std::string> pass(*state_, *state_->codex_live_activity, state_->codex_stop_times.get(), now_ms);
    std::unordered_set<std::string> pass_keys;
    for (auto it = summaries.rbegin(); it != summaries.rend(); ++it) {
      if (!it->process) continue;
      pass_keys.insert(fmt::format("{}{}", kCodexPrefix, it->id));
      merge_rollout(pass, *it, view);
    }
    drop_unbacked(pass, pass_keys, *codex_pids);
    changed = pass.changed;
  }
  if (changed) {
    MK_DEBUG(kLogTarget, "Codex live sessions refreshed", log::number("count", count),
             log::number("active_count", active_count), log::number("scanned_count", summaries.size()));
    emit_sessions_update(emitter_, *state_);
  }
  return changed;
}

void CodexSessionScanner::pair_rollouts(std::vector<CodexRolloutSummary>& summaries,
                                        const std::vector<DetectedCodexProcess>& processes) {
  CodexHookChains hook_chains;
  {
    auto sessions = state_->sessions->lock();
    for (const auto& [key, record] : *sessions) {
      if (!key.starts_with(kCodexPrefix) || record.identity.pid_chain.empty()) continue;
      auto written = written_chains_.find(key);
      if (written == written_chains_.end() || written->second != record.identity.pid_chain)
        hook_chains_[key] = record.identity.pid_chain;  // a hook event wrote it since
      if (auto hook = hook_chains_.find(key); hook != hook_chains_.end())
        hook_chains.emplace(key.substr(kCodexPrefix.size()), hook->second);
    }
  }
  for (const auto& pair : match_rollouts_to_processes(summaries, processes, hook_chains)) {
    const auto& p = processes[pair.process];
    MK_TRACE(kLogTarget, "matched Codex rollout to live Codex process", log::text("session_id", summaries[pair.summary].id),
             log::number("codex_pid", p.pid), log::number("created_at_diff_ms", pair.distance_ms),
             log::text("host_kind", terminal::host_kind_key(p.host_kind)),
             log::display("host_pid", optional_text(p.host_pid)),
             log::display("wt_hwnd", optional_text(p.wt_hwnd)), log::display("console_hwnd", optional_text(p.console_hwnd)));
    summaries[pair.summary].process = p;
  }
}

void CodexSessionScanner::merge_rollout(MergePass<std::string>& pass, const CodexRolloutSummary& summary,
                                        const RolloutPassView& view) {
  const DetectedCodexProcess& p = *summary.process;
  const std::string key = fmt::format("{}{}", kCodexPrefix, summary.id);
  if (pass.dismissed.contains(key)) return;

  const bool active = process_activity_status(*pass.activity, key, p.pid, p.cpu_ms, pass.now_ms, false);
  SessionStatus status = summary.status;
  if (status == SessionStatus::Idle && active && !summary.task_complete) status = SessionStatus::Active;
  auto found = pass.sessions->find(key);
  const Session* existing = found != pass.sessions->end() ? &found->second : nullptr;
  // The identity is placed by the rollout's own status, before the hooks have their say.
  TerminalIdentity identity = resolve_codex_terminal_identity(summary, existing, key, status, view.tab_ordinals,
                                                              view.ide_counts, pass.now_ms, services_);
  RolloutShown shown = rollout_shown(summary, existing, status, **pass.stop_times, key, pass.now_ms);
  // A conversation with nothing asked yet has no title: the card is named after its folder, before
  // it is compared, so that a pass that finds it unchanged writes nothing.
  if (trim_ws(shown.texts.title).empty()) {
    auto folder = summary.cwd ? path_file_name_text(std::string_view(*summary.cwd)) : std::nullopt;
    shown.texts.title = folder.value_or("Codex session");
  }
  // The card's last event is the conversation's, never the time of the pass.
  const int64_t last_event_at = existing ? std::max(existing->last_event_at, summary.last_event_at) : summary.last_event_at;
  const bool moved_on = existing && (existing->created_at != summary.started_at || existing->last_event_at < summary.last_event_at);
  const int64_t previous_running = existing ? existing->last_running_event_at : 0;

  bool made = false;
  Session& record = pass.card(key, [&] {
    Session fresh =
        new_card(key, kCodex.display, summary.title, std::string(kCodex.relay_terminal), summary.started_at);
    fresh.status = SessionStatus::Idle;
    fresh.last_event_at = summary.last_event_at;
    return fresh;
  }, &made);
  const CardChange change =
      pass.write(record, {identity, std::string(kCodex.relay_terminal), shown.status, shown.texts}, last_event_at,
                 made || moved_on);
  if (change.identity || made) {
    MK_DEBUG(kLogTarget, "Codex session live focus identity updated", log::text("session_id", key),
             log::number("codex_pid", p.pid),
             log::text("host_kind", terminal::host_kind_key(identity.host_kind).value_or("")),
             log::display("host_pid", optional_text(p.host_pid)), log::display("wt_hwnd", optional_text(p.wt_hwnd)),
             log::display("console_hwnd", optional_text(p.console_hwnd)),
             log::display("wezterm_pane", optional_text(p.wezterm_pane)),
             log::display("wezterm_socket", optional_text(p.wezterm_socket)),
             log::display("retained_wezterm_pane", optional_text(identity.wezterm_pane)),
             log::display("retained_wezterm_socket", optional_text(identity.wezterm_socket)),
             log::display("tab_name", optional_text(identity.tab_name)),
             log::display("tab_index", optional_text(identity.tab_index)));
  } else if (change.content) {
    MK_DEBUG(kLogTarget, "Codex session content updated", log::text("session_id", key), log::text("title", record.title),
             log::text("status", session_status_text(record.status)), log::number("last_event_at", last_event_at));
  }

  // What a rollout's card always says, changed or not.
  record.user = view.user;
  record.agent = kCodex.display;
  record.permission_mode.reset();
  record.created_at = summary.started_at;
  written_chains_[key] = record.identity.pid_chain;
  if (shown.hook_running) record.last_running_event_at = std::max(previous_running, summary.last_event_at);
  else record.last_running_event_at = shown.status == SessionStatus::Active ? summary.last_event_at : 0;
}

void CodexSessionScanner::drop_unbacked(MergePass<std::string>& pass, std::unordered_set<std::string>& pass_keys,
                                        const PidSet& codex_pids) {
  // A card that no rollout backs in this pass (a hook made it for a conversation started with
  // /new, resumed through the picker, under another CODEX_HOME, or beyond the newest eight)
  // stays while its own Codex process runs: one process runs several conversations, and a
  // rollout paired with it says nothing against this one. It goes when that process ends.
  std::vector<std::string> stale;
  for (const auto& [key, record] : *pass.sessions) {
    if (key.size() < kCodexPrefix.size() || !key.starts_with(kCodexPrefix) || pass_keys.contains(key)) continue;
    const auto& chain = record.identity.pid_chain;
    auto own = std::find_if(chain.begin(), chain.end(), [&](uint32_t pid) { return codex_pids.contains(pid); });
    if (own != chain.end()) pass_keys.insert(key);
    else stale.push_back(key);
  }
  pass.remove(stale);
  std::erase_if(written_chains_, [&](const auto& item) { return !pass.sessions->contains(item.first); });
  std::erase_if(hook_chains_, [&](const auto& item) { return !pass.sessions->contains(item.first); });
  std::erase_if(*pass.activity, [&](const auto& item) { return !pass_keys.contains(item.first); });
  std::erase_if(**pass.stop_times, [&](const auto& item) { return !pass_keys.contains(item.first); });
}

}  // namespace mewlark::discovery
