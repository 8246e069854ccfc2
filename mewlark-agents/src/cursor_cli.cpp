/*
 * Turns one Cursor hook payload into a PermissionRequest. The payload is dropped when it is not an
 * object, names no event, or names one that the relay does not treat as blocking for Cursor. What
 * passes gets a tool label, a target and a risk chosen by event name, plus a JSON tool input, and
 * these go together to the shared request builder. No state is kept between calls.
 */
#include "mewlark/agents/cursor_cli.h"

#include <array>

#include "mewlark/agents/tool_summary.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

// The risk is a view that summarise only ever sets to string literals, so it stays valid after the
// return.
struct Summary {
  std::string tool;
  std::string target;
  std::string_view risk;
};

Summary summarise(std::string_view event, const HookEvent& payload) {
  const std::string* named_tool = detail::first_present_text({&payload.tool_name, &payload.tool});
  if (event == "beforeReadFile") {
    const std::string* path = detail::first_present_text({&payload.file_path, &payload.path});
    return {"Read", path ? *path : "(file)", "low"};
  }
  if (event == "beforeShellExecution") {
    const std::string* command = payload.command.text();
    // An absent or empty command shows as "shell command".
    std::string target = command && !command->empty() ? std::string(first_chars(*command, kTargetMaxChars))
                                                       : "shell command";
    return {"Shell", std::move(target), "high"};
  }
  if (event == "beforeMCPExecution") {
    const std::string* server = detail::first_present_text({&payload.server_name, &payload.server});
    // Server "db" without a tool name gives "db::call"; with neither name it is "mcp::call".
    std::string target = (server ? *server : "mcp") + "::" + (named_tool ? *named_tool : "call");
    return {"MCP", std::move(target), "medium"};
  }
  // Without a tool name the event name fills both fields, so a bare subagentStart gives that text
  // twice, at medium risk.
  std::string tool = named_tool ? *named_tool : std::string(event);
  std::string_view risk = event == "subagentStart" ? "medium" : "low";
  return {tool, tool, risk};
}

// The payload's own members make the tool input when Cursor sends none.
Json cursor_tool_input(const HookEvent& payload) {
  // A tool input that was sent is used whole; nothing is merged into it.
  if (auto sent = payload.tool_input.value()) return *sent;
  const std::array<std::pair<std::string_view, const HookMember*>, 10> members = {{
      {"command", &payload.command},
      {"file_path", &payload.file_path},
      {"path", &payload.path},
      {"tool_name", &payload.tool_name},
      {"tool", &payload.tool},
      {"server_name", &payload.server_name},
      {"server", &payload.server},
      {"url", &payload.url},
      {"args", &payload.args},
      {"input", &payload.input},
  }};
  Json built = Json::object();
  // Members without a value are skipped, so the result can be an empty object.
  for (const auto& [key, member] : members) {
    if (auto sent = member->value()) built[std::string(key)] = std::move(*sent);
  }
  return built;
}

}  // namespace

bool is_cursor_tool_event(std::string_view event) {
  return relay::is_blocking_event(AgentKind::Cursor, event, std::nullopt);
}

std::optional<PermissionRequest> normalize_cursor_permission(const HookEvent& payload, std::string_view request_id) {
  const std::string* event = payload.hook_event_name.text();
  if (!payload.is_object || !event || !is_cursor_tool_event(*event)) return std::nullopt;
  Summary summary = summarise(*event, payload);
  return detail::permission_request(payload, request_id, AgentKind::Cursor,
                                    {std::move(summary.tool), std::move(summary.target), std::nullopt, summary.risk,
                                     cursor_tool_input(payload), *event});
}

}  // namespace mewlark::agents
