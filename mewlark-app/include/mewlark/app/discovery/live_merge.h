#pragma once
// Where a live agent process becomes a session. Every scanner of live processes merges with the
// same steps: one pass holds the shared state in AppState's lock order (MergePass), finds or
// makes the card (MergePass::card, new_card), writes what the pass shows on it and stamps a
// change once (MergePass::write). The placeholder cards of Claude Code ("claude-live:<pid>") and
// Aider ("aider-live:<pid>") go through one merge (LiveProcessScanner), told by each agent what
// differs: its names, how a process is found, which session already covers one, the card's
// terminal identity and texts. Codex's cards ("codex:<id>", one per paired rollout) are written
// the same way, stamped with the conversation's own last event instead of the pass time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/discovery/scanner_services.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/clock.h"

namespace mewlark {
class EventEmitter;
}

namespace mewlark::discovery {

template <class Key>
using ActivityMap = std::unordered_map<Key, ProcessActivity>;
// Codex session key -> Unix ms of its last Stop hook.
using StopTimes = std::unordered_map<std::string, int64_t>;

// The texts a card shows in one pass.
struct CardTexts {
  std::string title;
  std::optional<std::string> you_say;
  std::optional<std::string> agent_says;
  int64_t running_at = 0;  // lastRunningEventAt, written with the texts
};

// What one pass shows on a card: where its session runs, then its status and texts.
struct CardShown {
  TerminalIdentity identity;
  std::string terminal;
  SessionStatus status = SessionStatus::Idle;
  CardTexts texts;
};

// Which parts of a card a pass's write changed.
struct CardChange {
  bool identity = false;  // the terminal identity or the terminal's name
  bool content = false;   // the status or the texts (or what the caller counts with them)
  explicit operator bool() const { return identity || content; }
};

// One merge's hold on the shared state, in AppState's lock order: the dismissed set copied and
// released, then the scanner's own maps (its activity map, Codex's stop times), the session map
// last. The members are released in reverse order when the pass ends. `now_ms` is the one time
// of the pass: read once the locks are held, unless the scanner read it before.
template <class Key>
class MergePass {
 public:
  MergePass(AppState& state, Locked<ActivityMap<Key>>& own_activity, Locked<StopTimes>* own_stop_times = nullptr,
            std::optional<int64_t> now = std::nullopt)
      : dismissed(*state.dismissed_sessions->lock()),
        activity(own_activity.lock()),
        stop_times(own_stop_times ? std::optional(own_stop_times->lock()) : std::nullopt),
        sessions(state.sessions->lock()),
        now_ms(now ? *now : now_unix_ms()) {}

  const std::unordered_set<std::string> dismissed;
  typename Locked<ActivityMap<Key>>::Guard activity;
  std::optional<Locked<StopTimes>::Guard> stop_times;
  Locked<SessionMap>::Guard sessions;
  const int64_t now_ms;
  bool changed = false;

  // A write the pass counts as a change: the record gets a fresh sequence number and the time of
  // its last event, the pass time unless the agent's own record tells it (`at`).
  void stamp(Session& record, std::optional<int64_t> at = std::nullopt) {
    record.last_event_seq = next_event_seq();
    record.last_event_at = at ? *at : now_ms;
    changed = true;
  }
  // The card `id` as the pass finds it, else the one `make()` gives, added (a change; `made`,
  // when given, tells which).
  template <class Make>
  Session& card(const std::string& id, Make&& make, bool* made = nullptr) {
    auto found = sessions->find(id);
    const bool missing = found == sessions->end();
    if (missing) {
      found = sessions->emplace(id, make()).first;
      changed = true;
    }
    if (made) *made = missing;
    return found->second;
  }
  // Writes what the pass shows on the card: the parts that differ from the record, or that the
  // caller counts as changed (`content_changed`), are written, and any change stamps it once (at
  // `at`, see stamp). The running time goes with the texts. `clear_tab_id`: the identity written
  // forgets the tab's automation id (a stamped title finds the tab).
  CardChange write(Session& record, CardShown shown, std::optional<int64_t> at = std::nullopt,
                   bool content_changed = false, bool clear_tab_id = false) {
    CardChange change;
    if (shown.identity != record.identity || shown.terminal != record.terminal) {
      if (clear_tab_id) shown.identity.tab_automation_id.reset();
      record.identity = std::move(shown.identity);
      record.terminal = std::move(shown.terminal);
      change.identity = true;
    }
    if (content_changed || record.status != shown.status || record.title != shown.texts.title ||
        record.you_say != shown.texts.you_say || record.agent_says != shown.texts.agent_says) {
      record.title = std::move(shown.texts.title);
      record.you_say = std::move(shown.texts.you_say);
      record.agent_says = std::move(shown.texts.agent_says);
      record.status = shown.status;
      record.last_running_event_at = shown.texts.running_at;
      change.content = true;
    }
    if (change) stamp(record, at);
    return change;
  }
  // Removes these sessions; any removal is a change.
  void remove(const std::vector<std::string>& ids) {
    for (const auto& id : ids) sessions->erase(id);
    if (!ids.empty()) changed = true;
  }
};

// A card a scanner makes for a session it found: its id, the user, the agent, a title, the
// terminal, and a start that is also its last event. The rest the scanner sets.
Session new_card(const std::string& id, std::string_view agent, std::string_view title, std::string terminal,
                 int64_t created_at);

// The live process a session covers: the nearest process of `live` in its chain, when the session
// is of `agent` and is not one of the agent's own placeholders (its live prefix). A session of
// another agent started from inside an agent's shell tool, or an agent nested in one of its own,
// covers nothing more.
std::optional<uint32_t> covered_pid(std::string_view session_id, const Session& session, AgentKind agent,
                                    const PidSet& live);
// The id when it is "<prefix><pid>" and the pid is not live or is covered by another session.
std::optional<std::string> stale_live_id(std::string_view prefix, const PidSet& live, const PidSet& covered,
                                         std::string_view session_id);

// The names one agent's placeholder cards are made with.
struct LiveAgent {
  AgentKind agent;             // its live prefix makes the placeholder ids; its sessions cover its processes
  std::string_view title;      // the title of a new card
  std::string_view terminal;   // the terminal's name when the host gives none
  std::string_view refreshed;  // the log event of a pass that changed something
  // The identity write also forgets the tab's automation id (the stamped title finds the tab).
  bool identity_write_clears_tab_id = false;
};

// The scanner of one agent's live processes: each process that no session of the agent covers
// gets a placeholder card, kept while the process runs. What differs per agent is given by the
// subclass.
class LiveProcessScanner {
 public:
  LiveProcessScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services,
                     const LiveAgent& agent, Locked<ActivityMap<uint32_t>>& activity);
  virtual ~LiveProcessScanner() = default;
  // One pass: the process scan, then the merge.
  bool run_pass();
  // The merge of one pass over an already detected process list (the pass without the scan).
  bool merge(const std::vector<DetectedAgentProcess>& processes);

 protected:
  // The agent's processes on this machine now (the scan, without any lock held).
  virtual std::vector<DetectedAgentProcess> detect() = 0;
  // Before the locks: what the pass reads for its processes.
  virtual void prepare(const std::vector<DetectedAgentProcess>& /*processes*/) {}
  // Under the locks, before the per-process merge.
  virtual void begin(MergePass<uint32_t>& /*pass*/, const std::vector<DetectedAgentProcess>& /*processes*/) {}
  // A process that a session of the agent covers gets no placeholder; this may tend that session.
  virtual void tend_covering(MergePass<uint32_t>& /*pass*/, const DetectedAgentProcess& /*process*/,
                             const PidSet& /*live*/) {}
  // The placeholder's terminal identity in this pass (`existing`: its record, if any).
  virtual TerminalIdentity identity(const DetectedAgentProcess& process, const Session* existing,
                                    const std::string& session_id) = 0;
  // The placeholder's texts in this pass.
  virtual CardTexts texts(const DetectedAgentProcess& process, bool active, const Session* existing,
                          int64_t now_ms) = 0;
  // Once every lock is released; true when it changed a session.
  virtual bool after_locks(int64_t /*now_ms*/) { return false; }

  const std::shared_ptr<AppState> state_;
  EventEmitter& emitter_;
  const ScannerServices services_;

 private:
  void merge_placeholder(MergePass<uint32_t>& pass, const DetectedAgentProcess& process);

  const LiveAgent agent_;
  Locked<ActivityMap<uint32_t>>& activity_;
};

}  // namespace mewlark::discovery
