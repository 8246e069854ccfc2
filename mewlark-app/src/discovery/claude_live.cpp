#include "mewlark/app/discovery/claude_live.h"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "mewlark/app/discovery/detected_terminal.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/account.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/host.h"

namespace mewlark::discovery {

namespace {

using terminal::TerminalHostKind;

std::optional<int64_t> as_handle(const std::optional<platform::WindowHandle>& handle) { return handle; }

// The sort key of keep_one_session_per_process.
auto keep_rank(const Session& s) {
  const TerminalIdentity& id = s.identity;
  const bool has_tab = id.tab_automation_id || id.tab_name || id.tab_index;
  return std::make_tuple(s.created_at, s.last_event_at, s.last_event_seq, has_tab, !trim_ws(s.title).empty());
}

// Windows Terminal tab ordinals of processes sharing one window, oldest process leftmost.
std::unordered_map<uint32_t, uint64_t> claude_tab_ordinals(const std::vector<DetectedAgentProcess>& processes,
                                                           const ScannerServices& services) {
  std::map<std::pair<uint32_t, std::optional<int64_t>>, std::vector<TabKey>> groups;
  for (const auto& p : processes)
    if (p.host_kind == TerminalHostKind::WindowsTerminal && p.host_pid)
      groups[{*p.host_pid, as_handle(p.wt_hwnd)}].push_back({std::to_string(p.pid), static_cast<int64_t>(p.created_ms)});
  std::unordered_map<uint32_t, uint64_t> out;
  for (auto& [window, members] : groups) {
    const size_t candidates = members.size();
    std::vector<uint64_t> ordinals;
    if (services.wt_tab_ordinals_by_name)
      ordinals = services.wt_tab_ordinals_by_name(window.first, window.second, "Claude Code");
    const size_t ordinal_count = ordinals.size();
    auto pairs = pair_keys_with_tab_ordinals(std::move(members), std::move(ordinals));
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

bool session_is_agent(std::string_view session_id, const Session& session, std::string_view agent) {
  std::string_view own = trim_ws(session.agent);
  if (session_id.starts_with(kCodexPrefix)) own = "Codex";
  else if (session_id.starts_with("cursor:")) own = "Cursor";
  else if (session_id.starts_with("gemini:")) own = "Gemini";
  else if (own.empty()) own = "Claude";  // an event without an agent is Claude's
  return iequals_ascii(own, agent);
}

std::optional<uint32_t> covered_pid(std::string_view session_id, const Session& session, std::string_view own_prefix,
                                    std::string_view agent, const PidSet& live) {
  if (session_id.starts_with(own_prefix) || !session_is_agent(session_id, session, agent)) return std::nullopt;
  // The chain runs from the hook upwards, so the first live agent process in it is the one
  // running this session; any further one is an outer session of the same agent.
  for (uint32_t pid : session.identity.pid_chain)
    if (live.contains(pid)) return pid;
  return std::nullopt;
}

bool session_covers_pid(const DetectedAgentProcess& process, std::string_view session_id, const Session& session,
                        const PidSet& live) {
  return covered_pid(session_id, session, kClaudeLivePrefix, "Claude", live) == process.pid;
}

std::optional<std::string> stale_live_id(std::string_view prefix, const PidSet& live, const PidSet& covered,
                                         std::string_view session_id) {
  if (!session_id.starts_with(prefix)) return std::nullopt;
  auto pid = parse_pid_suffix(session_id.substr(prefix.size()));
  if (!pid) return std::nullopt;
  if (live.contains(*pid) && !covered.contains(*pid)) return std::nullopt;
  return std::string(session_id);
}

std::optional<std::string> stale_claude_live_id(const PidSet& live, const PidSet& covered, std::string_view session_id) {
  return stale_live_id(kClaudeLivePrefix, live, covered, session_id);
}

PidSet covered_pids(const SessionMap& sessions, std::string_view own_prefix, std::string_view agent, const PidSet& live) {
  PidSet covered;
  for (const auto& [id, record] : sessions)
    if (auto pid = covered_pid(id, record, own_prefix, agent, live)) covered.insert(*pid);
  return covered;
}

std::optional<std::string> keep_one_session_per_process(const SessionMap& sessions, const std::vector<std::string>& ids) {
  std::optional<std::string> best;
  const Session* best_record = nullptr;
  for (const auto& id : ids) {
    auto found = sessions.find(id);
    if (found == sessions.end()) continue;
    if (!best_record || !(keep_rank(*best_record) > keep_rank(found->second))) {
      best = id;
      best_record = &found->second;
    }
  }
  return best;
}

ClaudeLiveScanner::ClaudeLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services)
    : state_(std::move(state)), emitter_(emitter), services_(std::move(services)) {}

bool ClaudeLiveScanner::run_pass() {
  if (services_.sync_wezterm) services_.sync_wezterm();
  std::vector<uint32_t> candidates;
  for (const auto& candidate : snapshot_candidates({"claude.exe"}, services_.processes.get(), this))
    candidates.push_back(candidate.pid);
  last_processes_ = next_claude_process(std::move(candidates), services_.panes);
  return merge(last_processes_);
}

bool ClaudeLiveScanner::merge(const std::vector<DetectedAgentProcess>& processes) {
  bool changed = false;
  {
    const auto dismissed = *state_->dismissed_sessions->lock();
    auto activity = state_->claude_live_activity->lock();
    auto sessions = state_->sessions->lock();
    const int64_t now_ms = now_unix_ms();

    PidSet live;
    for (const auto& p : processes) live.insert(p.pid);
    // Runs under the locks, as the tab query belongs to the same pass's view of the map.
    const auto tab_ordinals = claude_tab_ordinals(processes, services_);
    const PidSet covered = covered_pids(*sessions, kClaudeLivePrefix, "Claude", live);

    std::vector<std::string> stale;
    for (const auto& [id, record] : *sessions)
      if (auto hit = stale_claude_live_id(live, covered, id)) stale.push_back(std::move(*hit));
    for (const auto& id : stale) sessions->erase(id);
    if (!stale.empty()) changed = true;
    std::erase_if(*activity, [&](const auto& item) { return !live.contains(item.first); });

    for (const auto& p : processes) {
      std::optional<uint64_t> ordinal;
      if (auto found = tab_ordinals.find(p.pid); found != tab_ordinals.end()) ordinal = found->second;

      std::vector<std::string> covering;
      for (const auto& [id, record] : *sessions)
        if (session_covers_pid(p, id, record, live)) covering.push_back(id);

      if (!covering.empty()) {
        const auto kept = keep_one_session_per_process(*sessions, covering);
        for (const auto& id : covering) {
          if (id == kept) continue;
          if (sessions->erase(id) > 0) {
            changed = true;
            MK_INFO(kLogTarget, "removed duplicate Claude session for same live process", log::number("claude_pid", p.pid),
                    log::text("kept_session_id", kept.value_or("")), log::text("removed_session_id", id));
          }
        }
        if (!kept || p.host_kind != TerminalHostKind::WindowsTerminal) continue;
        Session& record = sessions->at(*kept);
        TerminalIdentity& id = record.identity;
        if (!terminal::is_wt_compatible_host(id.host_kind)) continue;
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
        if (!id.console_hwnd && p.console_hwnd) set(id.console_hwnd, as_handle(p.console_hwnd));
        if (ordinal && (id.tab_index != ordinal || id.tab_name)) {
          id.tab_automation_id.reset();
          id.tab_name.reset();
          id.tab_index = ordinal;
          enriched = true;
        }
        if (enriched) {
          MK_INFO(kLogTarget, "enriched Claude session from live Windows Terminal identity", log::text("session_id", *kept),
                  log::number("claude_pid", p.pid), log::display("wt_pid", optional_text(id.wt_pid)),
                  log::display("wt_hwnd", optional_text(id.wt_hwnd)),
                  log::display("tab_index", optional_text(id.tab_index)));
          record.last_event_seq = next_event_seq();
          record.last_event_at = now_ms;
          changed = true;
        }
        continue;
      }

      // A placeholder for a process that no session covers.
      const std::string session_id = fmt::format("{}{}", kClaudeLivePrefix, p.pid);
      if (dismissed.contains(session_id)) continue;
      // The terminal the user runs (GNOME Terminal, xterm, tmux, ...), else the host kind's name.
      const std::string name = terminal::host_display_name(p.host_kind, p.host_pid).value_or("Claude CLI");
      const bool active = process_activity_status(*activity, p.pid, p.pid, p.cpu_ms, now_ms, true);
      const std::string status = active ? "active" : "idle";
      const std::string reply = active ? "Claude Code is running" : "Claude Code detected";

      auto [it, inserted] = sessions->try_emplace(session_id);
      Session& record = it->second;
      if (inserted) {
        record.id = session_id;
        record.user = account_display_name();
        record.title = "Claude Code session";
        record.agent = "Claude";
        record.terminal = name;
        record.status = status;
        record.reply = reply;
        record.created_at = static_cast<int64_t>(p.created_ms);
        record.last_event_at = static_cast<int64_t>(p.created_ms);
        record.last_running_event_at = active ? now_ms : 0;
        changed = true;
      }
      TerminalIdentity next = with_detected_terminal(record.identity, p);
      if (ordinal) {  // only a Windows Terminal's processes have one
        next.tab_automation_id.reset();
        next.tab_name.reset();
        next.tab_index = ordinal;
      }
      const bool texts_differ = record.status != status || trim_ws(record.title).empty() ||
                                (!record.you_say && record.reply != reply);
      if (next != record.identity || record.terminal != name) {
        record.identity = std::move(next);
        record.terminal = name;
        record.last_event_seq = next_event_seq();
        record.last_event_at = now_ms;
        changed = true;
      }
      if (texts_differ) {
        if (trim_ws(record.title).empty()) record.title = "Claude Code session";
        if (!record.you_say) record.reply = reply;
        record.status = status;
        if (active) record.last_running_event_at = now_ms;
        record.last_event_seq = next_event_seq();
        record.last_event_at = now_ms;
        changed = true;
      }
    }
  }
  if (changed) {
    MK_INFO(kLogTarget, "Claude live sessions refreshed", log::number("count", processes.size()));
    emit_sessions_update(emitter_, *state_);
  }
  return changed;
}

}  // namespace mewlark::discovery
