#pragma once
// One-line summaries of a tool call for the permission card: what it acts on (target), a
// preview of the change or command (diff) and how risky it is. Characters are Unicode
// scalar values.

#include <optional>
#include <string>
#include <string_view>

#include "mewlark/base/json.h"

namespace mewlark::agents {

inline constexpr size_t kTargetMaxChars = 200;

// Never empty: falls back to "{tool} call".
std::string tool_input_target(std::string_view tool, const Json& tool_input);
std::optional<std::string> tool_input_diff(std::string_view tool, const Json& tool_input);
// "low", "medium" or "high".
std::string_view tool_risk(std::string_view tool);

// Line comparison of two texts, one output line per line of the edit script: " " shared,
// "-" old only, "+" new only; no headers or hunks. Each output line ends with "\n".
std::string line_diff_text(std::string_view old_text, std::string_view new_text);

// When the stretch between the common first and last lines holds more than this many lines
// (old and new together), it is not searched (the search is quadratic in the worst case):
// every old line of the stretch is shown as "-", then every new line as "+".
inline constexpr size_t kLineDiffMaxSearchLines = 10000;

}  // namespace mewlark::agents
