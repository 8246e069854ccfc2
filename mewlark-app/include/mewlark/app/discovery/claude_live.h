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
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/discovery/scanner_services.h"

namespace mewlark {
class EventEmitter;
}

namespace mewlark::discovery {

// True when the session belongs to `agent` ("Claude", "Aider", ...): the Codex, Cursor and Gemini
// hook ids name their agent; otherwise the card's agent, a blank one being Claude's.
bool session_is_agent(std::string_view session_id, const Session& session, std::string_view agent);
// The live process a session covers: the nearest process of `live` in its chain, when the session
// is of `agent` and its id does not start with `own_prefix`. A session of another agent started
// from inside an agent's shell tool, or an agent nested in one of its own, covers nothing more.
std::optional<uint32_t> covered_pid(std::string_view session_id, const Session& session, std::string_view own_prefix,
                                    std::string_view agent, const PidSet& live);
// True when the session is a Claude one (not a placeholder) that covers this detected process.
bool session_covers_pid(const DetectedAgentProcess& process, std::string_view session_id,
                        const Session& session, const PidSet& live);
// The id when it is "<prefix><pid>" and the pid is not live or is covered by another session.
std::optional<std::string> stale_live_id(std::string_view prefix, const PidSet& live, const PidSet& covered,
                                         std::string_view session_id);
std::optional<std::string> stale_claude_live_id(const PidSet& live, const PidSet& covered,
                                                std::string_view session_id);
// The processes of `live` that a session of `agent` covers (covered_pid).
PidSet covered_pids(const SessionMap& sessions, std::string_view own_prefix, std::string_view agent, const PidSet& live);
// Of the hook sessions covering one process, the id to keep (the greatest record; among equal
// ones the last examined).
std::optional<std::string> keep_one_session_per_process(const SessionMap& sessions,
                                                        const std::vector<std::string>& ids);

class ClaudeLiveScanner {
 public:
  ClaudeLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services);
  bool run_pass();
  // The merge of one pass over an already detected process list (the pass without the scan).
  bool merge(const std::vector<DetectedAgentProcess>& processes);

 private:
  std::shared_ptr<AppState> state_;
  EventEmitter& emitter_;
  ScannerServices services_;
  std::vector<DetectedAgentProcess> last_processes_;
};

}  // namespace mewlark::discovery
