#pragma once
// The Codex session scanner: pairs the newest rollout files with the live codex.exe processes
// that run them and keeps one "codex:<id>" session per pair, with its terminal identity. A
// rollout is paired only on evidence that ties it to the process: the process has held the
// rollout file open for longer than Codex's start-up look at every recent rollout, a hook event
// of the conversation came from inside the process, or the process was started to resume it. Start times alone tie nothing: a finished `codex exec` must never take
// over the terminal of a Codex started next to it. One process may run several conversations
// (a new one after /new keeps the old one open): each gets its card. Any other "codex:" session
// stays while the Codex process in its chain runs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/codex_rollout.h"
#include "mewlark/app/discovery/live_merge.h"
#include "mewlark/app/discovery/recent_files.h"
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/discovery/scanner_services.h"

namespace mewlark {
class EventEmitter;
}

namespace mewlark::discovery {

struct RolloutProcessPair {
  size_t summary = 0;
  size_t process = 0;
  int64_t distance_ms = 0;
};

// The pid chains of the "codex:" sessions hook events made, by conversation id (without the prefix).
using CodexHookChains = std::unordered_map<std::string, std::vector<uint32_t>>;

// Each rollout with the process that runs it, on evidence (in this order): the process holds the
// rollout file open; a hook event of the conversation came from inside it (the process is in the
// event's chain); it was started to resume the conversation (and holds no other rollout open).
// A rollout pairs with at most one process, a process with every rollout it runs. The distance is
// that of the process's start from the rollout's, for the log.
std::vector<RolloutProcessPair> match_rollouts_to_processes(const std::vector<CodexRolloutSummary>& summaries,
                                                            const std::vector<DetectedCodexProcess>& processes,
                                                            const CodexHookChains& hook_chains = {});

// The rollout files each Codex process has held open for a while. A Codex TUI opens every recent
// rollout for a moment while it starts (to offer them for resuming), so a file seen open once says
// nothing about which conversation the process runs; one still open `kHeldOpenMs` after it was
// first seen open, and in every look between, is the process's own.
class HeldRollouts {
 public:
  static constexpr int64_t kHeldOpenMs = 1000;
  // Notes the files each process holds open now (`now_ms` on a monotonic clock) and gives the
  // processes back with only the files held long enough; processes not given are forgotten.
  std::vector<DetectedCodexProcess> held(std::vector<DetectedCodexProcess> processes,
                                                   int64_t now_ms);

 private:
  struct Key {
    uint32_t pid = 0;
    uint64_t created_ms = 0;  // a reused pid is another process
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, std::map<std::string, int64_t>> first_seen_;
};

// --- terminal identity ---

using CodexTabOrdinals = std::unordered_map<std::string, uint64_t>;
using IdeSessionCounts = std::map<std::pair<terminal::TerminalHostKind, uint32_t>, size_t>;


class CodexSessionScanner {
 public:
  CodexSessionScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services);
  bool run_pass();
  // The pass after the listing and the process scan: pairing, merge, removals and the emit.
  // `codex_pids` are the live processes named codex (those of `processes` when not given): a
  // "codex:" card that no rollout backs in this pass stays while the nearest of them in its
  // chain lives and backs no other card, so a hook-made card outlives an unpaired rollout.
  bool merge(std::vector<CodexRolloutSummary> summaries, const std::vector<DetectedCodexProcess>& processes,
             std::optional<PidSet> codex_pids = std::nullopt);

 private:
  friend struct CodexScannerProbe;  // a test's reading of what a pass cost and kept
  // What every rollout's merge of one pass reads.
  struct RolloutPassView {
    std::string user;
    CodexTabOrdinals tab_ordinals;
    IdeSessionCounts ide_counts;
  };
  // Gives each rollout the live process that runs it, where the evidence shows one.
  void pair_rollouts(std::vector<CodexRolloutSummary>& summaries, const std::vector<DetectedCodexProcess>& processes);
  // The card of one paired rollout.
  void merge_rollout(MergePass<std::string>& pass, const CodexRolloutSummary& summary, const RolloutPassView& view);
  // Drops the "codex:" cards that neither a rollout of this pass nor their own process backs (the
  // kept ones join `pass_keys`), and what the scanner keeps for them.
  void drop_unbacked(MergePass<std::string>& pass, std::unordered_set<std::string>& pass_keys, const PidSet& codex_pids);

  std::shared_ptr<AppState> state_;
  EventEmitter& emitter_;
  ScannerServices services_;
  TranscriptCache<CodexRolloutParser> cache_;
  WatchedJsonlTree tree_{"failed to read Codex sessions dir"};
  HeldRollouts held_;
  // By session key: the pid chain this scanner last wrote, and the last chain a hook event wrote.
  // A chain the scanner wrote is its own guess and never evidence for the pairing it came from.
  std::unordered_map<std::string, std::vector<uint32_t>> written_chains_;
  std::unordered_map<std::string, std::vector<uint32_t>> hook_chains_;
};

}  // namespace mewlark::discovery
