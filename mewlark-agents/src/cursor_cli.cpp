#include "mewlark/agents/cursor_cli.h"

#include <array>

#include "mewlark/agents/tool_summary.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

// Payload keys copied into the tool input when Cursor sends none.
constexpr std::array<std::string_view, 10> kToolInputKeys = {
    "command", "file_path", "path", "tool_name", "tool", "server_name", "server", "url", "args", "input"};

struct Summary {
  std::string tool;
  std::string target;
  std::string_view risk;
};

Summary summarise(std::string_view event, const Json& payload) {
  const std::string* named_tool = detail::first_present_text(payload, {"tool_name", "tool"});
  if (event == "beforeReadFile") {
    const std::string* path = detail::first_present_text(payload, {"file_path", "path"});
    return {"Read", path ? *path : "(file)", "low"};
  }
  if (event == "beforeShellExecution") {
    const std::string* command = json_text(payload, "command");
    std::string target = command && !command->empty() ? std::string(first_chars(*command, kTargetMaxChars))
                                                       : "shell command";
    return {"Shell", std::move(target), "high"};
  }
  if (event == "beforeMCPExecution") {
    const std::string* server = detail::first_present_text(payload, {"server_name", "server"});
    std::string target = (server ? *server : "mcp") + "::" + (named_tool ? *named_tool : "call");
    return {"MCP", std::move(target), "medium"};
  }
  std::string tool = named_tool ? *named_tool : std::string(event);
  std::string_view risk = event == "subagentStart" ? "medium" : "low";
  return {tool, tool, risk};
}

Json cursor_tool_input(const Json& payload) {
  if (const Json* input = json_member(payload, "tool_input")) return *input;
  Json built = Json::object();
  for (std::string_view key : kToolInputKeys) {
    if (const Json* value = json_member(payload, key)) built[std::string(key)] = *value;
  }
  return built;
}

}  // namespace

bool is_cursor_tool_event(std::string_view event) {
  return event == "preToolUse" || event == "beforeShellExecution" || event == "beforeMCPExecution" ||
         event == "beforeReadFile" || event == "subagentStart";
}

std::optional<PermissionRequest> normalize_cursor_permission(const Json& payload,
                                                             std::string_view request_id) {
  const std::string* event = json_text(payload, "hook_event_name");
  if (!payload.is_object() || !event || !is_cursor_tool_event(*event)) return std::nullopt;
  Summary summary = summarise(*event, payload);
  return PermissionRequest{
      .request_id = std::string(request_id),
      .session_id = detail::session_id_or(payload, "cursor:anon"),
      .agent = "Cursor",
      .tool = std::move(summary.tool),
      .target = std::move(summary.target),
      .diff = std::nullopt,
      .risk = std::string(summary.risk),
      .tool_input = cursor_tool_input(payload),
      .cwd = detail::member_or_null(payload, "cwd"),
      .permission_mode = detail::member_or_null(payload, "permission_mode"),
      .cursor_event = *event,
      .context = detail::context_of(payload),
  };
}

}  // namespace mewlark::agents
