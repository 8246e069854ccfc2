#pragma once
// Which agent runs the hook relay, and the names it goes by.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mewlark::hooks {

enum class HookSource : uint8_t { Claude = 0, Codex = 1, Cursor = 2, Gemini = 3 };

// "claude", "codex", "cursor", "gemini" (log field and payload key `source`).
std::string_view source_name(HookSource source);
// "Claude", "Codex", "Cursor", "Gemini".
std::string_view agent_name(HookSource source);
// "Windows Terminal", "Codex TUI", "Cursor", "Gemini CLI".
std::string_view terminal_name(HookSource source);

// The source selected by the first `--source` argument (the program path not included).
HookSource parse_source_args(std::span<const std::string> args);

}  // namespace mewlark::hooks
