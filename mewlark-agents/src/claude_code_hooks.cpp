#include "mewlark/agents/claude_code_hooks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDocument = "settings.json";
constexpr std::string_view kLogTarget = "mewlark_agents::claude_code";

bool command_names_own_relay(const Json& hook) {
  const std::string* command = json_text(hook, "command");
  return command && names_own_relay(ascii_lower(*command));
}

// The command has the shape of the form in force.
bool has_form(const std::string& command, ClaudeCommandForm form) {
  std::string lowered = ascii_lower(command);
  switch (form) {
    case ClaudeCommandForm::PowerShell:
      return command.starts_with("powershell.exe ") && command.find("-Command") != std::string::npos &&
             command.find("& '") != std::string::npos;
    case ClaudeCommandForm::Plain: {
      std::string_view trimmed = trim_ws(command);
      return trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"' &&
             lowered.find("powershell.exe") == std::string::npos;
    }
    case ClaudeCommandForm::Posix: {
      std::string_view trimmed = trim_ws(command);
      return !trimmed.empty() && trimmed.front() == '\'' && lowered.find("powershell.exe") == std::string::npos;
    }
  }
  return false;
}

bool group_is_registered(const Json& group, std::string_view event, ClaudeCommandForm form) {
  if (!is_own_claude_hook_group(group)) return false;
  const std::string* matcher = json_text(group, "matcher");
  if ((matcher ? std::string_view(*matcher) : std::string_view()) != claude_hook_matcher(event)) return false;
  const Json* hooks = json_array_member(group, "hooks");
  if (!hooks) return false;
  for (const Json& hook : *hooks) {
    const std::string* command = json_text(hook, "command");
    if (command && ascii_lower(*command).find("mewlark-hook") != std::string::npos && has_form(*command, form)) {
      return true;
    }
  }
  return false;
}

}  // namespace

fs::path claude_settings_path(const fs::path& profile_dir) { return profile_dir / ".claude" / "settings.json"; }

std::string_view claude_hook_matcher(std::string_view event) {
  if (event == "PreToolUse") return "AskUserQuestion|Agent|Task|Edit|Write|MultiEdit|NotebookEdit|Bash";
  if (event == "PostToolUse") return "AskUserQuestion|Agent|Task|TodoWrite|Edit|Write|MultiEdit|NotebookEdit|Bash";
  if (event == "PreCompact" || event == "PostCompact") return "manual|auto";
  if (event == "PermissionRequest") return "AskUserQuestion";
  return "";
}

bool claude_hook_uses_powershell() {
  for (std::string_view name : {"MEWLARK_CLAUDE_HOOK_POWERSHELL", "MEWLARK_CLAUDE_HOOK_USE_POWERSHELL",
                                "TINDREL_CLAUDE_HOOK_POWERSHELL", "TINDREL_CLAUDE_HOOK_USE_POWERSHELL"}) {
    std::optional<std::string> value = env_var(name);
    if (!value || !is_valid_utf8(*value)) continue;
    std::string choice = ascii_lower(trim_ws(*value));
    return choice == "1" || choice == "on" || choice == "yes" || choice == "true";
  }
  return true;
}

ClaudeCommandForm claude_command_form(CommandStyle style) {
  if (style == CommandStyle::Posix) return ClaudeCommandForm::Posix;
  return claude_hook_uses_powershell() ? ClaudeCommandForm::PowerShell : ClaudeCommandForm::Plain;
}

std::string claude_hook_command(std::string_view relay_path, ClaudeCommandForm form) {
  switch (form) {
    case ClaudeCommandForm::PowerShell:
      return "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& " +
             quote_single_doubled(relay_path) + "\"";
    case ClaudeCommandForm::Plain:
      return quote_double(relay_path);
    case ClaudeCommandForm::Posix:
      return quote_posix(relay_path);
  }
  return quote_posix(relay_path);
}

bool is_own_claude_hook_group(const Json& group) {
  if (!group.is_object()) return false;
  if (const Json* hooks = json_array_member(group, "hooks")) {
    for (const Json& hook : *hooks) {
      if (command_names_own_relay(hook)) return true;
    }
    return false;
  }
  if (group.contains("mewlark") || group.contains("tindrel")) return true;
  return command_names_own_relay(group);
}

size_t remove_own_claude_groups(Json& event_array) {
  return remove_entries_if(event_array, is_own_claude_hook_group);
}

HookResult<bool> register_claude_code_hook(const HookContext& context) {
  if (!helper_path_known(context.relay_path)) return std::unexpected(no_helper_error("Claude Code"));
  fs::path path = claude_settings_path(context.profile_dir);
  auto document = read_claude_settings(path);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(schema_error(kDocument, "settings root is not a JSON object"));
  Json* hooks = member_or_create(*document, "hooks", Json::object());
  if (!hooks->is_object()) return std::unexpected(schema_error(kDocument, "settings.hooks is not a JSON object"));

  const std::string command = claude_hook_command(context.relay_path, claude_command_form(context.style));
  bool replaced = false;
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    Json* groups = member_or_create(*hooks, event, Json::array());
    if (!groups->is_array()) {
      return std::unexpected(schema_error(kDocument, fmt::format("settings.hooks.{} is not an array", event)));
    }
    replaced |= remove_own_claude_groups(*groups) > 0;
    groups->push_back(Json{{"matcher", claude_hook_matcher(event)},
                           {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}});
  }
  if (auto written = write_hooks_document(path, *document, true); !written) {
    return std::unexpected(written.error());
  }
  if (replaced) MK_INFO(kLogTarget, "removed legacy Mewlark hook entries while registering");
  return true;
}

HookResult<uint64_t> unregister_claude_code_hook(const HookContext& context) {
  return remove_own_entries_from_document(claude_settings_path(context.profile_dir), read_rewritable_strict,
                                          remove_own_claude_groups);
}

bool is_claude_code_registered(const HookContext& context) {
  auto document = read_document_strict(claude_settings_path(context.profile_dir));
  if (!document) return false;
  const Json* hooks = json_object_member(*document, "hooks");
  if (!hooks) return false;
  const ClaudeCommandForm form = claude_command_form(context.style);
  for (std::string_view event : CLAUDE_HOOK_EVENTS) {
    const Json* groups = json_array_member(*hooks, event);
    if (!groups) return false;
    bool found = false;
    for (const Json& group : *groups) found = found || group_is_registered(group, event, form);
    if (!found) return false;
  }
  return true;
}

}  // namespace mewlark::agents
