/*
 * Boils a tool call, given as a tool name and its JSON input, down to a target label, an optional
 * diff-like text and a risk word. The three public functions share no state and can be called in
 * any order; each picks its branch by an exact, case-sensitive match on the tool name. Members
 * missing from the input lead to a fallback result, not an error.
 */
#include "mewlark/agents/tool_summary.h"

#include <nlohmann/json.hpp>

#include "mewlark/base/lines.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

bool is_file_tool(std::string_view tool) {
  return tool == "Read" || tool == "Edit" || tool == "Write" || tool == "MultiEdit" ||
         tool == "NotebookEdit";
}

// The text of the member that decides the target, or nullptr.
const std::string* target_text(std::string_view tool, const Json& input) {
  if (!input.is_object()) return nullptr;
  if (is_file_tool(tool)) {
    // A present file_path decides even when it is not a string.
    if (input.contains("file_path")) return json_text(input, "file_path");
    return json_text(input, "notebook_path");
  }
  if (tool == "Bash") return json_text(input, "command");
  if (tool == "Glob" || tool == "Grep") return json_text(input, "pattern");
  return nullptr;
}

// "+" before every line of a written file; a CR before LF goes with it.
std::string added_lines(std::string_view content) {
  // Each line adds at least its "+", so `out` is empty only before the first line, even when that
  // first line is blank.
  std::string out;
  for (std::string_view line : lines_of(content, LineEnds::CrLf)) {
    if (!out.empty()) out += '\n';
    out += '+';
    out += line;
  }
  return out;
}

// The view points into the string that json_text found, so `object` has to outlive it.
std::string_view text_or_empty(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const std::string* text = json_text(object, key);
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

std::string tool_input_target(std::string_view tool, const Json& tool_input) {
  const std::string* text = target_text(tool, tool_input);
  if (text && !text->empty()) {
    // Only a command is cut to kTargetMaxChars; paths and patterns come back whole.
    if (tool == "Bash") return std::string(first_chars(*text, kTargetMaxChars));
    return *text;
  }
  return std::string(tool) + " call";
}

std::optional<std::string> tool_input_diff(std::string_view tool, const Json& tool_input) {
  if (!tool_input.is_object()) return std::nullopt;
  if (tool == "Write") {
    if (const std::string* content = json_text(tool_input, "content")) return added_lines(*content);
    return std::nullopt;
  }
  if (tool == "Edit") {
    const std::string* old_text = json_text(tool_input, "old_string");
    const std::string* new_text = json_text(tool_input, "new_string");
    if (old_text && new_text) return line_diff_text(*old_text, *new_text);
    return std::nullopt;
  }
  if (tool == "MultiEdit") {
    const Json* edits = json_array_member(tool_input, "edits");
    if (!edits) return std::nullopt;
    std::string out;
    bool first = true;
    for (const Json& edit : *edits) {
      if (!first) out += "@@\n";
      first = false;
      // An edit that lacks one side is diffed against empty text, where a plain Edit lacking one
      // gives nullopt.
      out += line_diff_text(text_or_empty(edit, "old_string"), text_or_empty(edit, "new_string"));
    }
    return out;
  }
  if (tool == "Bash") {
    if (const std::string* command = json_text(tool_input, "command")) return "$ " + *command;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view tool_risk(std::string_view tool) {
  if (tool == "Bash" || tool == "KillShell" || tool == "BashOutput") return "high";
  if (tool == "Write") return "medium";
  // Tools not named above land here too, unknown ones included.
  return "low";
}

}  // namespace mewlark::agents
