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

#include "mewlark/agents/hook_event.h"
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
// The same rule over the current environment, read afresh at each call.
bool read_hook_diagnostics_switch();
bool is_claude_or_codex_event(const agents::HookEvent& event);
// Counts one line; returns the summary when this line closes the window. The caller holds the
// counters' lock.
std::optional<HookThroughputSummary> record_hook_throughput(HookThroughput& counters, const agents::HookEvent& event,
                                                            int64_t now_ms);
// The member's text as a count's key: trimmed, cut to 80 characters, only [A-Za-z0-9-.:_] kept
// and white space made `_`; nothing when that leaves no key.
std::optional<std::string> throughput_key(const agents::HookMember& member);
// "[(\"a\", 2), (\"b\", 1)]" for the log record.
std::string render_counts(const CountList& counts);

}  // namespace mewlark
