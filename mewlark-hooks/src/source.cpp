/*
 * Maps the "--source" option to one of four hook sources and gives the display names of each. The
 * lookups share one table row, and unknown or missing input ends as Claude.
 */
#include "mewlark/hooks/source.h"

#include <optional>

#include "mewlark/base/text.h"

namespace mewlark::hooks {

namespace {

struct SourceNames {
  std::string_view source, agent, terminal;
};

// Indexed by HookSource.
constexpr SourceNames kNames[] = {{"claude", "Claude", "Windows Terminal"},
                                  {"codex", "Codex", "Codex TUI"},
                                  {"cursor", "Cursor", "Cursor"},
                                  {"gemini", "Gemini", "Gemini CLI"}};

// The table must follow the enum's order. The remainder keeps the index within the four rows, so a
// value of 4 would read row 0.
const SourceNames& names(HookSource source) { return kNames[static_cast<size_t>(source) % 4]; }

}  // namespace

std::string_view source_name(HookSource source) { return names(source).source; }
std::string_view agent_name(HookSource source) { return names(source).agent; }
std::string_view terminal_name(HookSource source) { return names(source).terminal; }

HookSource parse_source_args(std::span<const std::string> args) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--source") {
      // A trailing "--source" yields an empty string, which matches no name and so gives Claude.
      // The first occurrence wins.
      value = i + 1 < args.size() ? args[i + 1] : std::string();
      break;
    }
    if (arg.starts_with("--source=")) {
      // "--source=" is 9 characters long.
      value = arg.substr(9);
      break;
    }
  }
  if (!value) return HookSource::Claude;
  const std::string lowered = ascii_lower(*value);
  if (lowered == "codex") return HookSource::Codex;
  if (lowered == "cursor") return HookSource::Cursor;
  if (lowered == "gemini") return HookSource::Gemini;
  return HookSource::Claude;
}

}  // namespace mewlark::hooks
