/*
 * Counts hook events by agent, event name and tool over a time window and hands back a sorted
 * summary once the window is full. Raw event members pass through throughput_key, which reduces
 * them to short ASCII keys, before they are counted in the caller's HookThroughput. That struct
 * holds the state between calls and is reset when a summary is returned. An environment switch,
 * read once per process, tells whether diagnostics are on.
 */
#include "mewlark/app/dispatch/throughput.h"

#include <algorithm>
#include <limits>

#include "mewlark/base/agent_kind.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark {

namespace {

// A new key starts at zero through operator[]. The count stops at the maximum instead of wrapping
// to zero.
void bump(std::map<std::string, uint64_t>& counts, const std::string& key) {
  uint64_t& count = counts[key];
  if (count < std::numeric_limits<uint64_t>::max()) ++count;
}

// Highest count first, ties by name, so equal counts print in a stable order: a=2, b=5, c=2 gives
// b, a, c.
CountList sorted_counts(const std::map<std::string, uint64_t>& counts) {
  CountList list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return list;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

// The first variable that is set and valid UTF-8 decides, even when it says no:
// MEWLARK_HOOK_DIAGNOSTICS=0 wins over TINDREL_HOOK_DIAGNOSTICS=1. Invalid UTF-8 is passed over
// like an unset variable.
bool read_hook_diagnostics_switch() {
  for (const char* name : {"MEWLARK_HOOK_DIAGNOSTICS", "MEWLARK_CLAUDE_HOOK_DIAGNOSTICS",
                           "TINDREL_HOOK_DIAGNOSTICS", "TINDREL_CLAUDE_HOOK_DIAGNOSTICS"}) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value)) continue;
    const std::string mode = ascii_lower(trim_ws(*value));
    return mode == "1" || mode == "on" || mode == "yes" || mode == "true";
  }
  return false;
}

bool hook_diagnostics_enabled() {
  // Read on the first call and kept, so later changes to the environment have no effect.
  static const bool enabled = read_hook_diagnostics_switch();
  return enabled;
}

bool is_claude_or_codex_event(const agents::HookEvent& event) {
  // The line's source names the agent by its key, its agent by the display name: either, in any case.
  for (const agents::HookMember* member : {&event.source, &event.agent}) {
    const std::string* text = member->text();
    for (AgentKind kind : {AgentKind::Claude, AgentKind::Codex}) {
      if (text && (iequals_ascii(*text, agent_info(kind).key) || iequals_ascii(*text, agent_info(kind).display)))
        return true;
    }
  }
  return false;
}

// Keeps ASCII letters, digits and - . : _, turns white space inside the text into '_' and drops
// other characters: "a/b c" becomes "ab_c". Gives nothing when no character survives.
std::optional<std::string> throughput_key(const agents::HookMember& member) {
  const std::string* text = member.text();
  if (!text) return std::nullopt;
  const std::string_view trimmed = first_chars(trim_ws(*text), 80);
  std::string key;
  for (size_t i = 0; i < trimmed.size();) {
    // The min keeps a sequence cut off at the end of the text from reaching past it.
    const size_t length = std::min(sequence_length(static_cast<unsigned char>(trimmed[i])), trimmed.size() - i);
    const std::string_view character = trimmed.substr(i, length);
    i += length;
    if (length == 1) {
      const char c = character[0];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == ':' || c == '_') {
        key.push_back(c);
        continue;
      }
    }
    // A character that trims away entirely is Unicode white space.
    if (trim_ws(character).empty()) key.push_back('_');
  }
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<HookThroughputSummary> record_hook_throughput(HookThroughput& counters, const agents::HookEvent& event,
                                                            int64_t now_ms) {
  if (counters.window_start_ms < 0) counters.window_start_ms = now_ms;
  if (counters.total < std::numeric_limits<uint64_t>::max()) ++counters.total;

  auto agent = throughput_key(event.source);
  // The agent member is a fallback, used when the source yields no key.
  if (!agent) agent = throughput_key(event.agent);
  bump(counters.agents, agent.value_or("unknown"));
  bump(counters.events, throughput_key(event.hook_event_name).value_or("unknown"));
  // An event without a usable tool name adds nothing here, so the tool counts can sum to less than
  // the total.
  if (auto tool = throughput_key(event.tool_name)) bump(counters.tools, *tool);

  int64_t elapsed = 0;
  // On overflow the difference is pinned to the nearer limit, so the comparison below still goes
  // the right way.
  if (__builtin_sub_overflow(now_ms, counters.window_start_ms, &elapsed))
    elapsed = now_ms < counters.window_start_ms ? std::numeric_limits<int64_t>::min()
                                                : std::numeric_limits<int64_t>::max();
  if (elapsed < kThroughputWindowMs) return std::nullopt;

  // The event that closes the window is part of this summary. The lists are built before the maps
  // are cleared, and the next window starts at now_ms.
  HookThroughputSummary summary{sorted_counts(counters.agents), sorted_counts(counters.events),
                                sorted_counts(counters.tools), elapsed, counters.total};
  counters.window_start_ms = now_ms;
  counters.total = 0;
  counters.agents.clear();
  counters.events.clear();
  counters.tools.clear();
  return summary;
}

// An empty list renders as "[]".
std::string render_counts(const CountList& counts) {
  std::string out = "[";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) out += ", ";
    out += "(" + log::quote(counts[i].first) + ", " + std::to_string(counts[i].second) + ")";
  }
  return out + "]";
}

}  // namespace mewlark
