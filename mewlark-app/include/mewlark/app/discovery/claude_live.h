#pragma once
// Live claude.exe processes: one hook session kept per process (duplicates removed, Windows
// Terminal identity filled in), and a "claude-live:<pid>" placeholder for a process that no
// session covers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/shared.h"

namespace mewlark {
class EventEmitter;
}

namespace mewlark::discovery {

using PidSet = std::unordered_set<uint32_t>;

// True when the id is not a placeholder and the session's chain holds the process.
bool session_covers_pid(const terminal::DetectedAgentProcess& process, std::string_view session_id,
                        const Session& session);
// The id when it is "<prefix><pid>" and the pid is not live or is covered by another session.
std::optional<std::string> stale_live_id(std::string_view prefix, const PidSet& live, const PidSet& covered,
                                         std::string_view session_id);
std::optional<std::string> stale_claude_live_id(const PidSet& live, const PidSet& covered,
                                                std::string_view session_id);
// Every pid in the chain of a session whose id does not start with `own_prefix`.
PidSet covered_pids(const SessionMap& sessions, std::string_view own_prefix);
// Of the hook sessions covering one process, the id to keep (the greatest record; among equal
// ones the last examined).
std::optional<std::string> keep_one_session_per_process(const SessionMap& sessions,
                                                        const std::vector<std::string>& ids);

class ClaudeLiveScanner {
 public:
  ClaudeLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services);
  bool run_pass();
  // The merge of one pass over an already detected process list (the pass without the scan).
  bool merge(const std::vector<terminal::DetectedAgentProcess>& processes);

 private:
  std::shared_ptr<AppState> state_;
  EventEmitter& emitter_;
  ScannerServices services_;
  std::vector<terminal::DetectedAgentProcess> last_processes_;
};

}  // namespace mewlark::discovery
