#pragma once
// Optional counts of the Claude and Codex hook traffic per agent, event and tool, summarised
// once per window of at least 10 seconds. Off unless MEWLARK_HOOK_DIAGNOSTICS (or one of its
// twins) says 1, on, yes or true.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/app/app_state.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark {

inline constexpr int64_t kThroughputWindowMs = 10'000;

using CountList = std::vector<std::pair<std::string, uint64_t>>;

struct HookThroughputSummary {
  CountList agents;
  CountList events;
  CountList tools;
  int64_t elapsed_ms = 0;
  uint64_t total = 0;
};

// Read once from the environment, then kept for the life of the process.
bool hook_diagnostics_enabled();
// The same rule over the current environment, read afresh (for tests).
bool read_hook_diagnostics_switch();
bool is_claude_or_codex_event(const Json& message);
// Counts one message; returns the summary when this message closes the window. The caller holds
// the counters' lock.
std::optional<HookThroughputSummary> record_hook_throughput(HookThroughput& counters, const Json& message,
                                                            int64_t now_ms);
std::optional<std::string> throughput_key(const Json& message, std::string_view member);
// "[(\"a\", 2), (\"b\", 1)]" for the log record.
std::string render_counts(const CountList& counts);

}  // namespace mewlark
