#pragma once
// Live claude.exe processes: one hook session kept per process (duplicates removed, Windows
// Terminal identity filled in), and a "claude-live:<pid>" placeholder for a process that no
// session covers. The merge itself is live_merge.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mewlark/app/discovery/live_merge.h"

namespace mewlark::discovery {

// Of the hook sessions covering one process, the id to keep (the greatest record; among equal
// ones the last examined).
std::optional<std::string> keep_one_session_per_process(const SessionMap& sessions,
                                                        const std::vector<std::string>& ids);

class ClaudeLiveScanner : public LiveProcessScanner {
 public:
  ClaudeLiveScanner(std::shared_ptr<AppState> state, EventEmitter& emitter, ScannerServices services);

 protected:
  std::vector<DetectedAgentProcess> detect() override;
  void begin(MergePass<uint32_t>& pass, const std::vector<DetectedAgentProcess>& processes) override;
  void tend_covering(MergePass<uint32_t>& pass, const DetectedAgentProcess& process, const PidSet& live) override;
  TerminalIdentity identity(const DetectedAgentProcess& process, const Session* existing,
                            const std::string& session_id) override;
  CardTexts texts(const DetectedAgentProcess& process, bool active, const Session* existing, int64_t now_ms) override;

 private:
  std::optional<uint64_t> tab_ordinal(uint32_t pid) const;

  // This pass's Windows Terminal tab ordinals, by process id.
  std::unordered_map<uint32_t, uint64_t> tab_ordinals_;
};

}  // namespace mewlark::discovery
