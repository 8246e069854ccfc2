#include "mewlark/app/commands/command_table.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "mewlark/base/log.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::commands";

std::string refusal(std::string_view label) { return fmt::format("command not allowed from webview '{}'", label); }

using T = ArgType;
constexpr ArgSpec kSetSetting[] = {{"key", T::Text}, {"value", T::Text}};
constexpr ArgSpec kSetActiveMonitor[] = {{"index", T::Unsigned}};
constexpr ArgSpec kSetBarSize[] = {{"expanded", T::Boolean}, {"expandedHeight", T::Number, true}};
constexpr ArgSpec kEnabled[] = {{"enabled", T::Boolean}};
constexpr ArgSpec kKind[] = {{"kind", T::Text}};
constexpr ArgSpec kSessionId[] = {{"sessionId", T::Text}};
constexpr ArgSpec kRespondToPermission[] = {{"requestId", T::Text},
                                            {"allow", T::Boolean},
                                            {"remember", T::Boolean, true},
                                            {"sessionId", T::Text, true},
                                            {"tool", T::Text, true}};
constexpr ArgSpec kRespondToQuestion[] = {{"requestId", T::Text},
                                          {"answers", T::Any},
                                          {"answerSources", T::Any, true},
                                          {"sessionId", T::Text, true}};
constexpr ArgSpec kAnswerInTerminal[] = {{"sessionId", T::Text},
                                         {"choiceIndex", T::Integer, true},
                                         {"optionCount", T::Unsigned, true},
                                         {"freeform", T::Text, true}};
constexpr ArgSpec kQualityEvent[] = {{"event", T::Object}};

constexpr bool S = false;
constexpr bool A = true;
constexpr auto None = Guard::None;
constexpr auto Main = Guard::Main;
constexpr auto Settings = Guard::Settings;
constexpr auto Trusted = Guard::Trusted;

const std::array<CommandSpec, 60> kCommands = {{
    // application shell
    {"ping", {}, None, S},
    {"get_system_theme", {}, None, S},
    {"get_all_settings", {}, Trusted, S},
    {"set_setting", kSetSetting, Trusted, S},
    {"list_monitors", {}, Trusted, S},
    {"set_active_monitor", kSetActiveMonitor, Trusted, S},
    {"recenter_window", {}, None, S},
    {"repair_window_visuals", {}, Main, S},
    {"set_bar_size", kSetBarSize, None, S},
    {"is_cursor_over_bar", {}, Main, S},
    {"open_settings_window", {}, Trusted, A},
    {"close_settings_window", {}, Settings, S},
    {"quit_app", {}, Trusted, S},
    {"get_debug_mode_enabled", {}, None, S},
    {"set_debug_mode_enabled", kEnabled, Trusted, S},
    {"get_legal_document", kKind, Settings, S},
    {"play_sound_effect", kKind, None, S},
    // session supervisor
    {"list_sessions", {}, None, A},
    {"archive_session", kSessionId, None, A},
    {"respond_to_permission", kRespondToPermission, Main, A},
    {"revoke_all_grants", {}, Trusted, A},
    {"respond_to_question", kRespondToQuestion, Main, A},
    // terminal location and focus
    {"focus_terminal", kSessionId, None, A},
    {"answer_question_in_terminal", kAnswerInTerminal, Main, A},
    {"dismiss_session", kSessionId, Main, A},
    // agent integrations
    {"helper_path", {}, None, S},
    {"cli_launcher_path", {}, None, S},
    {"list_ai_cli_tools", {}, None, S},
    {"install_cli_launchers", {}, Trusted, S},
    {"remove_cli_launchers_from_path", {}, Trusted, S},
    {"is_claude_code_registered", {}, None, S},
    {"register_claude_code_hook", {}, Trusted, S},
    {"unregister_claude_code_hook", {}, Trusted, S},
    {"is_codex_hook_registered", {}, None, S},
    {"codex_hook_health", {}, None, S},
    {"register_codex_hook", {}, Trusted, S},
    {"unregister_codex_hook", {}, Trusted, S},
    {"is_cursor_hook_registered", {}, None, S},
    {"register_cursor_hook", {}, Trusted, S},
    {"unregister_cursor_hook", {}, Trusted, S},
    {"is_gemini_hook_registered", {}, None, S},
    {"register_gemini_hook", {}, Trusted, S},
    {"unregister_gemini_hook", {}, Trusted, S},
    {"vscode_bridge_status", {}, Trusted, S},
    {"install_vscode_bridge", {}, Trusted, S},
    {"uninstall_vscode_bridge", {}, Trusted, S},
    {"cursor_bridge_status", {}, Trusted, S},
    {"install_cursor_bridge", {}, Trusted, S},
    {"uninstall_cursor_bridge", {}, Trusted, S},
    {"wezterm_integration_status", {}, Trusted, S},
    {"install_statusline_wrapper", {}, Main, S},
    {"is_statusline_wrapper_installed", {}, None, S},
    {"statusline_wrapper_path", {}, None, S},
    // usage meter, updates and diagnostics
    {"open_log_folder", {}, None, S},
    {"record_quality_diagnostic", kQualityEvent, Trusted, S},
    {"get_local_diagnostics_summary", {}, Settings, S},
    {"export_diagnostic_report", {}, Settings, S},
    {"clear_local_diagnostics", {}, Settings, S},
    {"check_for_updates", {}, Settings, A},
    {"install_available_update", {}, Settings, A},
}};

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Unsigned:
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    case ArgType::Integer:
      return value.is_number_integer() &&
             (!value.is_number_unsigned() ||
              value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    case ArgType::Number: return value.is_number();
    case ArgType::Object: return value.is_object();
    case ArgType::Any: return true;
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::Text: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Unsigned: return "a non-negative integer";
    case ArgType::Integer: return "an integer";
    case ArgType::Number: return "a number";
    case ArgType::Object: return "an object";
    case ArgType::Any: return "a JSON value";
  }
  return "a value";
}

}  // namespace

std::expected<void, std::string> require_main_webview(std::string_view label) {
  if (label == kMainWindow) return {};
  MK_WARN(kLogTarget, "rejected sensitive command invocation from non-main webview", log::text("label", label));
  return std::unexpected(refusal(label));
}

std::expected<void, std::string> require_settings_webview(std::string_view label) {
  if (label == kSettingsWindow) return {};
  MK_WARN(kLogTarget, "rejected settings-window command invocation from non-settings webview",
          log::text("label", label));
  return std::unexpected(refusal(label));
}

std::expected<void, std::string> require_trusted_webview(std::string_view label) {
  if (label == kMainWindow || label == kSettingsWindow) return {};
  MK_WARN(kLogTarget, "rejected settings command invocation from untrusted webview", log::text("label", label));
  return std::unexpected(refusal(label));
}

std::expected<void, std::string> check_guard(Guard guard, std::string_view label) {
  switch (guard) {
    case Guard::None: return {};
    case Guard::Main: return require_main_webview(label);
    case Guard::Settings: return require_settings_webview(label);
    case Guard::Trusted: return require_trusted_webview(label);
  }
  return {};
}

std::span<const CommandSpec> command_specs() { return kCommands; }

const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& spec : kCommands)
    if (spec.name == name) return &spec;
  return nullptr;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::expected<void, std::string> check_arguments(const CommandSpec& spec, const Json& args) {
  for (const ArgSpec& arg : spec.args) {
    const Json* value = args.is_object() ? json_member(args, arg.key) : nullptr;
    if (!value) {
      if (arg.optional) continue;
      return std::unexpected(argument_error(spec.name, arg.key, fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    if (arg.optional && value->is_null()) continue;
    if (!has_type(*value, arg.type))
      return std::unexpected(argument_error(spec.name, arg.key, fmt::format("expected {}", type_name(arg.type))));
  }
  return {};
}

bool CommandTable::set_body(std::string_view name, CommandBody body) {
  return set_deferred_body(name, [body = std::move(body)](const CommandCall& call, CommandResponderPtr responder) {
    auto result = body(call);
    if (result)
      responder->resolve(*result);
    else
      responder->reject(std::move(result.error()));
  });
}

bool CommandTable::set_deferred_body(std::string_view name, DeferredCommandBody body) {
  if (!find_command_spec(name)) return false;
  bodies_.insert_or_assign(std::string(name), std::move(body));
  if (auto waiting = waiting_.find(name); waiting != waiting_.end()) waiting_.erase(waiting);
  return true;
}

bool CommandTable::set_waiting_body(std::string_view name, CommandBody body) {
  if (!set_body(name, std::move(body))) return false;
  waiting_.emplace(name);
  return true;
}

bool CommandTable::runs_spawned(std::string_view name) const {
  const CommandSpec* spec = find_command_spec(name);
  return spec && (spec->async || waiting_.contains(name));
}

bool CommandTable::has_body(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

bool CommandTable::handle(std::string_view window_label, std::string_view command, const Json& args,
                          CommandResponderPtr responder) {
  const CommandSpec* spec = find_command_spec(command);
  auto body = bodies_.find(command);
  if (!spec || body == bodies_.end()) return false;

  if (auto taken = check_arguments(*spec, args); !taken) {
    responder->reject(std::move(taken.error()));
    return true;
  }
  if (auto allowed = check_guard(spec->guard, window_label); !allowed) {
    responder->reject(std::move(allowed.error()));
    return true;
  }
  auto run = [run_body = body->second, call = CommandCall{std::string(window_label), args},
              responder = std::move(responder)] { run_body(call, responder); };
  if (runs_spawned(command) && spawn_)
    spawn_(std::move(run));
  else
    run();
  return true;
}

}  // namespace mewlark
