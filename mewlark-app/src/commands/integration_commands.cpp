#include "mewlark/app/commands/integration_commands.h"

#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/cli_launchers.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/hook_integrations.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/agents/statusline.h"
#include "mewlark/app/discovery/scanner_services.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/terminal/wezterm.h"

namespace mewlark {

namespace {

using agents::HookContext;
using agents::HookResult;

constexpr std::string_view kWezTermSetting = "integrations.wezterm_enabled";

template <class T>
CommandResult hook_answer(const HookResult<T>& result) {
  if (!result) return std::unexpected(agents::display_hook_config_error(result.error()));
  return Json(*result);
}

// The hooked agents share one command shape: status, register, unregister (the names are the
// protocol's, so a misspelt one does not compile); what each does is the agent's hook integration.
struct HookCommandRow {
  AgentKind agent;
  std::string_view is_registered;
  std::string_view do_register;
  std::string_view do_unregister;
};

const HookCommandRow kHookCommands[] = {
    {AgentKind::Claude, commands::IsClaudeCodeRegistered::name, commands::RegisterClaudeCodeHook::name,
     commands::UnregisterClaudeCodeHook::name},
    {AgentKind::Codex, commands::IsCodexHookRegistered::name, commands::RegisterCodexHook::name,
     commands::UnregisterCodexHook::name},
    {AgentKind::Cursor, commands::IsCursorHookRegistered::name, commands::RegisterCursorHook::name,
     commands::UnregisterCursorHook::name},
    {AgentKind::Gemini, commands::IsGeminiHookRegistered::name, commands::RegisterGeminiHook::name,
     commands::UnregisterGeminiHook::name},
};

struct BridgeCommandRow {
  platform::TerminalHostKind host;
  std::string_view label;
  std::string_view status;
  std::string_view install;
  std::string_view uninstall;
};

const BridgeCommandRow kBridgeCommands[] = {
    {platform::TerminalHostKind::VsCode, "VS Code", commands::VscodeBridgeStatus::name,
     commands::InstallVscodeBridge::name,
     commands::UninstallVscodeBridge::name},
    {platform::TerminalHostKind::Cursor, "Cursor", commands::CursorBridgeStatus::name,
     commands::InstallCursorBridge::name,
     commands::UninstallCursorBridge::name},
};

CommandResult bridge_status_result(const agents::IdeBridgeStatus& status) {
  return parse_json(agents::ide_bridge_status_json(status)).value_or(Json::object());
}

agents::BridgeSettingsAccess bridge_settings(const AppCommandContext& context) {
  return {
      .persist = [state = context.state](std::string_view key, std::string_view value) {
        return persist_setting(*state, key, value);
      },
      .load_and_emit = [app = context.app, state = context.state]() -> std::expected<void, std::string> {
        auto snapshot = load_all_settings(state->storage);
        if (!snapshot) return std::unexpected(snapshot.error());
        emit_settings_snapshot(app->events, *snapshot);
        return {};
      },
  };
}

// Installs or removes one IDE's bridge, then stores its switch; a failed switch is the
// command's error although the files stay as changed.
CommandBody bridge_change_body(const AppCommandContext& context, const BridgeCommandRow& row, bool install) {
  return [settings = bridge_settings(context), bridge = context.bridge, row,
          install](const CommandCall&) -> CommandResult {
    auto status = install ? agents::install_ide_bridge(row.host, row.label, bridge)
                          : agents::uninstall_ide_bridge(row.host, row.label, bridge);
    if (!status) return std::unexpected(status.error());
    if (auto stored = agents::set_ide_bridge_enabled(row.host, install, settings); !stored)
      return std::unexpected(stored.error());
    return bridge_status_result(*status);
  };
}

// Every window follows a registration made in any of them (the bar's "Not connected" and its
// consent, the settings window's switches).
template <class T>
CommandResult announce_registration(EventEmitter& events, AgentKind agent, bool registered,
                                    const HookResult<T>& result) {
  if (result) {
    (void)events.emit(events::kHookRegistration, to_json_compact(hook_registration_payload(agent, registered)));
  }
  return hook_answer(result);
}

// The commands that read or write the agents' files run as tasks (a file another program is still
// saving is waited for), so two of them could meet on one file: they take turns.
std::mutex& agent_files_turn() {
  static std::mutex turn;
  return turn;
}

template <class Body>
auto one_at_a_time(Body body) {
  return [body = std::move(body)](const CommandCall& call) -> CommandResult {
    std::lock_guard lock(agent_files_turn());
    return body(call);
  };
}

// The running program's context with the Claude Code title switch as stored.
HookContext hook_context(const AppState& state) {
  HookContext context = HookContext::native();
  context.disable_claude_title = read_bool_setting(state.storage, kClaudeTitleSetting, true);
  return context;
}

void register_hook_commands(CommandTable& table, const AppCommandContext& context) {
  // A status check finds our entries as an earlier version wrote them and brings them up to date
  // first, so the answer is about the entries as they are now written.
  for (const HookCommandRow& row : kHookCommands) {
    table.set_body(row.is_registered, one_at_a_time([agent = row.agent](const CommandCall&) -> CommandResult {
      const HookContext context = HookContext::native();
      agents::refresh_and_log(agent, context);
      return agents::hook_integration(agent).registered(context);
    }));
    table.set_body(row.do_register,
                   one_at_a_time([app = context.app, state = context.state, agent = row.agent](const CommandCall&) {
                     return announce_registration(app->events, agent, true,
                                                  agents::hook_integration(agent).register_hooks(hook_context(*state)));
                   }));
    table.set_body(row.do_unregister,
                   one_at_a_time([app = context.app, state = context.state, agent = row.agent](const CommandCall&) {
                     return announce_registration(app->events, agent, false,
                                                  agents::hook_integration(agent).unregister_hooks(hook_context(*state)));
                   }));
  }
  table.set_body<commands::CodexHookHealth>(one_at_a_time([](const CommandCall&) -> CommandResult {
    const HookContext context = HookContext::native();
    agents::refresh_and_log(AgentKind::Codex, context);
    return agents::codex_hook_health_json(agents::check_codex_hooks(context));
  }));
  // The consent dialog shows what registering writes, worked out by the same edit with the same
  // context (the title switch as stored) and written nowhere.
  table.set_body<commands::ClaudeCodeHookPreview>(one_at_a_time([state = context.state](const CommandCall&) {
    return hook_answer(agents::preview_claude_code_hook(hook_context(*state)));
  }));
  table.set_body<commands::HelperPath>([](const CommandCall&) -> CommandResult { return agents::helper_path(); });
}

void register_launcher_commands(CommandTable& table) {
  table.set_body<commands::CliLauncherPath>([](const CommandCall&) -> CommandResult { return agents::cli_launcher_path(); });
  table.set_body<commands::ListAiCliTools>([](const CommandCall&) -> CommandResult {
    Json tools = Json::array();
    for (const auto& tool : agents::list_ai_cli_tools(agents::LauncherContext::native()))
      tools.push_back(agents::ai_cli_tool_json(tool));
    return tools;
  });
  table.set_body<commands::InstallCliLaunchers>(one_at_a_time([](const CommandCall&) -> CommandResult {
    auto installed = agents::install_cli_launchers(agents::LauncherContext::native());
    if (!installed) return std::unexpected(installed.error());
    return installed->folder.string();
  }));
  // Part of removing every auto-configuration: the marked PATH lines leave the shells' start-up
  // files (the user's own lines stay). True when a file changed.
  table.set_body<commands::RemoveCliLaunchersFromPath>(one_at_a_time([](const CommandCall&) -> CommandResult {
    auto removed = agents::remove_shell_path_lines(agents::ShellHome::native());
    if (!removed) return std::unexpected(removed.error());
    return *removed;
  }));
}

void register_statusline_commands(CommandTable& table) {
  table.set_body<commands::InstallStatuslineWrapper>(one_at_a_time([](const CommandCall&) {
    return hook_answer(agents::install_statusline_wrapper(agents::StatuslineInstall::native()));
  }));
  table.set_body<commands::IsStatuslineWrapperInstalled>(one_at_a_time([](const CommandCall&) -> CommandResult {
    return agents::is_statusline_wrapper_installed(user_profile_dir());
  }));
  // The page shows "not found" for null: the program's own folder could not be determined.
  table.set_body<commands::StatuslineWrapperPath>([](const CommandCall&) -> CommandResult {
    std::string path = agents::find_statusline_script();
    if (path.empty()) return nullptr;
    return path;
  });
}

void register_bridge_commands(CommandTable& table, const AppCommandContext& context) {
  for (const BridgeCommandRow& row : kBridgeCommands) {
    table.set_body(row.status, [host = row.host, bridge = context.bridge](const CommandCall&) {
      return bridge_status_result(agents::probe_ide_bridge(host, bridge));
    });
    table.set_body(row.install, bridge_change_body(context, row, true));
    table.set_body(row.uninstall, bridge_change_body(context, row, false));
  }
}

}  // namespace

std::expected<void, std::string> apply_claude_title_setting(bool on) {
  // An edit of Claude Code's settings like the hook commands': it takes its turn with them.
  std::lock_guard turn(agent_files_turn());
  HookContext context = HookContext::native();
  context.disable_claude_title = on;
  auto synced = agents::sync_claude_title_env(context);
  if (!synced) {
    return std::unexpected("Claude Code settings: " + agents::display_hook_config_error(synced.error()));
  }
  return {};
}

void register_integration_commands(CommandTable& table, AppCommandContext context) {
  register_hook_commands(table, context);
  register_launcher_commands(table);
  register_statusline_commands(table);
  register_bridge_commands(table, context);
  table.set_body<commands::WeztermIntegrationStatus>([store = context.state->storage](const CommandCall&) {
    auto status = terminal::wezterm_integration_status(
        [&store] { discovery::sync_wezterm_integration_state(store); },
        [&store] { return read_bool_setting(store, kWezTermSetting, false); });
    return CommandResult(Json(status));
  });
}

Json hook_registration_payload(AgentKind agent, bool registered) {
  namespace key = record_keys::hook_registration_event;
  return Json{{key::kind, agent_info(agent).key}, {key::registered, registered}};
}

}  // namespace mewlark
