/*
 * Turns a Codex permission hook event into the PermissionRequest shared by the agents, and builds
 * the JSON that answers it. normalize_codex_permission takes the tool name and input from the
 * event, has summarise work out target, diff and risk, and passes these on with the input itself.
 * No state is kept between calls.
 */
#include "mewlark/agents/codex_cli.h"

#include "mewlark/agents/tool_summary.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

struct Summary {
  std::string target;
  std::optional<std::string> diff;
  // A view, not a copy, so it must point at text that outlives the Summary, as the literals below
  // do.
  std::string_view risk;
};

Summary summarise(const std::string& tool, const Json& input) {
  if (tool == "Bash" || tool == "shell" || tool == "shell_command") {
    // Unlike Claude's Bash, a shell call without a text command keeps an empty target.
    const std::string* command = json_text(input, "command");
    if (!command) return {"", std::nullopt, "high"};
    // Only the target is shortened; the diff keeps the whole command. "ls -la" gives the diff "$
    // ls -la".
    return {std::string(first_chars(*command, kTargetMaxChars)), "$ " + *command, "high"};
  }
  if (tool == "apply_patch") {
    const std::string* path = detail::first_present_text(input, {"file_path", "path"});
    std::string target = path ? *path : tool_input_target(tool, input);
    std::optional<std::string> diff;
    if (const std::string* patch = detail::first_present_text(input, {"patch", "diff"})) {
      diff = *patch;
    } else {
      // Without a patch text the input is read as an Edit, and only if that gives no diff as a
      // Write.
      diff = tool_input_diff("Edit", input);
      if (!diff) diff = tool_input_diff("Write", input);
    }
    return {std::move(target), std::move(diff), "medium"};
  }
  // The condition covers both tests: any "mcp__" tool and Write are medium, and tool_risk decides
  // the rest.
  std::string_view risk = tool.starts_with("mcp__") || tool == "Write" ? "medium" : tool_risk(tool);
  return {tool_input_target(tool, input), tool_input_diff(tool, input), risk};
}

}  // namespace

std::optional<PermissionRequest> normalize_codex_permission(const HookEvent& payload, std::string_view request_id) {
  if (!payload.hook_event_name.text_is("PermissionRequest")) return std::nullopt;
  const std::string* tool_name = payload.tool_name.text();
  std::string tool = tool_name ? *tool_name : "Unknown";
  Json tool_input = detail::tool_input_or_empty(payload);
  // Must come before the call below, which moves tool and tool_input away.
  Summary summary = summarise(tool, tool_input);
  return detail::permission_request(payload, request_id, AgentKind::Codex,
                                    {std::move(tool), std::move(summary.target), std::move(summary.diff),
                                     summary.risk, std::move(tool_input), std::nullopt});
}

Json codex_permission_decision(bool allow) {
  return Json{{"hookSpecificOutput",
               {{"hookEventName", "PermissionRequest"},
                {"decision", {{"behavior", allow ? "allow" : "deny"}}}}}};
}

}  // namespace mewlark::agents
