/*
 * Holds the table of commands a page may call and takes each call through one path: look up the
 * spec and the body, check the arguments, check the calling window against the guard, then run the
 * body at once or hand it to spawn_. Specs are compile-time data built from the protocol's types,
 * while bodies are registered by name at run time, so handle takes a command just when it has
 * both. From then on the outcome goes to the responder, and handle's return value says no more
 * than whether the call was taken.
 */
#include "mewlark/app/commands/command_table.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "mewlark/base/log.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::commands";

// One text for the three window guards, so the page sees the same refusal from each; the log
// records tell them apart.
std::string refusal(std::string_view label) { return fmt::format("command not allowed from webview '{}'", label); }

// Whether a command's body runs on the caller's thread (the UI thread, in the app) or as a task
// spawned on the runtime is the protocol's too; the page awaits either way.
template <class Command>
constexpr CommandSpec entry() {
  // The values are positional: their order has to match CommandSpec's own.
  return {Command::name, Command::arg_specs, Command::guard, Command::async};
}

// The commands, in the protocol's order; their names, guards, arguments and threads are the protocol's.
constexpr std::array<CommandSpec, commands::kCount> kCommands = {{
    // application shell
    entry<commands::Ping>(),
    entry<commands::GetSystemTheme>(),
    entry<commands::GetAllSettings>(),
    entry<commands::SetSetting>(),
    entry<commands::ListMonitors>(),
    entry<commands::SetActiveMonitor>(),
    entry<commands::RecenterWindow>(),
    entry<commands::RepairWindowVisuals>(),
    entry<commands::SetBarSize>(),
    entry<commands::IsCursorOverBar>(),
    entry<commands::OpenSettingsWindow>(),
    entry<commands::CloseSettingsWindow>(),
    entry<commands::QuitApp>(),
    entry<commands::GetDebugModeEnabled>(),
    entry<commands::SetDebugModeEnabled>(),
    entry<commands::GetLegalDocument>(),
    entry<commands::PlaySoundEffect>(),
    // session supervisor
    entry<commands::ListSessions>(),
    entry<commands::ArchiveSession>(),
    entry<commands::RespondToPermission>(),
    entry<commands::RevokeAllGrants>(),
    entry<commands::RespondToQuestion>(),
    // terminal location and focus
    entry<commands::FocusTerminal>(),
    entry<commands::AnswerQuestionInTerminal>(),
    entry<commands::DismissSession>(),
    // agent integrations
    entry<commands::HelperPath>(),
    entry<commands::CliLauncherPath>(),
    entry<commands::ListAiCliTools>(),
    entry<commands::InstallCliLaunchers>(),
    entry<commands::RemoveCliLaunchersFromPath>(),
    entry<commands::IsClaudeCodeRegistered>(),
    entry<commands::RegisterClaudeCodeHook>(),
    entry<commands::ClaudeCodeHookPreview>(),
    entry<commands::UnregisterClaudeCodeHook>(),
    entry<commands::IsCodexHookRegistered>(),
    entry<commands::CodexHookHealth>(),
    entry<commands::RegisterCodexHook>(),
    entry<commands::UnregisterCodexHook>(),
    entry<commands::IsCursorHookRegistered>(),
    entry<commands::RegisterCursorHook>(),
    entry<commands::UnregisterCursorHook>(),
    entry<commands::IsGeminiHookRegistered>(),
    entry<commands::RegisterGeminiHook>(),
    entry<commands::UnregisterGeminiHook>(),
    entry<commands::VscodeBridgeStatus>(),
    entry<commands::InstallVscodeBridge>(),
    entry<commands::UninstallVscodeBridge>(),
    entry<commands::CursorBridgeStatus>(),
    entry<commands::InstallCursorBridge>(),
    entry<commands::UninstallCursorBridge>(),
    entry<commands::WeztermIntegrationStatus>(),
    entry<commands::InstallStatuslineWrapper>(),
    entry<commands::IsStatuslineWrapperInstalled>(),
    entry<commands::StatuslineWrapperPath>(),
    // usage meter, updates and diagnostics
    entry<commands::OpenLogFolder>(),
    entry<commands::RecordQualityDiagnostic>(),
    entry<commands::GetLocalDiagnosticsSummary>(),
    entry<commands::ExportDiagnosticReport>(),
    entry<commands::ClearLocalDiagnostics>(),
    entry<commands::CheckForUpdates>(),
    entry<commands::InstallAvailableUpdate>(),
}};

// An entry missing, doubled or out of the protocol's order stops the build (and a name the
// protocol does not know does not compile at all).
constexpr bool follows_protocol() {
  // Compares by position: an entry left out in the middle moves the later ones up a place, so the
  // first moved name already differs.
  for (size_t i = 0; i < commands::kCount; ++i)
    if (kCommands[i].name != commands::kNames[i]) return false;
  return true;
}
static_assert(follows_protocol(), "the command table must list every command of protocol/host_commands.json, in its order");

// Tests the JSON kind without converting anything, so the text "5" is not taken for a number.
bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Unsigned:
      // The parser stores 5 as unsigned, but a value built in C++ from a signed int is stored as
      // signed; the second half accepts that one too. -1 and 5.0 are both refused.
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    case ArgType::Integer:
      // is_number_integer is true for unsigned values as well, and one above the int64_t range
      // would change when read as signed. 9223372036854775807 passes, 9223372036854775808 does
      // not.
      return value.is_number_integer() &&
             (!value.is_number_unsigned() ||
              value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    case ArgType::Number: return value.is_number();
    case ArgType::Object: return value.is_object();
    // Null counts as a value here, so a required argument of this type may be given as null.
    case ArgType::Any: return true;
  }
  return false;
}

// The phrases carry their article because check_arguments puts them straight after "expected", as
// in "expected a non-negative integer".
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

// Success is silent; a refusal is logged with the window's label and comes back as the error text
// for the page.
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

// The wider guard: either the main or the settings window passes, while the two guards above
// accept one window each.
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

// A linear search for the exact, case-sensitive name. The pointer leads into the constant table,
// so it stays valid for the whole run; null means the protocol has no such command.
const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& spec : kCommands)
    if (spec.name == name) return &spec;
  return nullptr;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

// Walks the spec's arguments, not the caller's, so extra keys are ignored, and stops at the first
// problem found.
std::expected<void, std::string> check_arguments(const CommandSpec& spec, const Json& args) {
  for (const ArgSpec& arg : spec.args) {
    // Arguments that are not an object count as having no members: a command without required
    // arguments accepts them, any other reports its first required key as missing.
    const Json* value = args.is_object() ? json_member(args, arg.key) : nullptr;
    if (!value) {
      if (arg.optional) continue;
      return std::unexpected(argument_error(spec.name, arg.key, fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    // For an optional argument null means the same as absent. A required one goes on to the type
    // check, where null fails unless the type is Any.
    if (arg.optional && value->is_null()) continue;
    if (!has_type(*value, arg.type))
      return std::unexpected(argument_error(spec.name, arg.key, fmt::format("expected {}", type_name(arg.type))));
  }
  return {};
}

// Wraps a body that returns its result into the deferred form, so handle has one kind to run; the
// wrapper answers the responder before it returns.
bool CommandTable::set_body(std::string_view name, CommandBody body) {
  return set_deferred_body(name, [body = std::move(body)](const CommandCall& call, CommandResponderPtr responder) {
    auto result = body(call);
    if (result)
      responder->resolve(*result);
    else
      responder->reject(std::move(result.error()));
  });
}

// False for a name outside the table, and nothing is stored then. Registering a name again
// replaces its earlier body.
bool CommandTable::set_deferred_body(std::string_view name, DeferredCommandBody body) {
  if (!find_command_spec(name)) return false;
  bodies_.insert_or_assign(std::string(name), std::move(body));
  return true;
}

bool CommandTable::runs_spawned(std::string_view name) const {
  const CommandSpec* spec = find_command_spec(name);
  return spec && spec->async;
}

// False means the command is unknown or has no body; the responder has not been used then, so the
// caller still has to answer. True means the call was answered with a refusal or its body was
// started.
bool CommandTable::handle(std::string_view window_label, std::string_view command, const Json& args,
                          CommandResponderPtr responder) {
  const CommandSpec* spec = find_command_spec(command);
  auto body = bodies_.find(command);
  if (!spec || body == bodies_.end()) return false;

  // Arguments come before the guard, so a call that fails both checks gets the argument error and
  // leaves no guard warning in the log.
  if (auto taken = check_arguments(*spec, args); !taken) {
    responder->reject(std::move(taken.error()));
    return true;
  }
  if (auto allowed = check_guard(spec->guard, window_label); !allowed) {
    responder->reject(std::move(allowed.error()));
    return true;
  }
  // The task may run after this function has returned, so it owns a copy of the body and of the
  // window label instead of referring to the table or the caller's text. The responder is moved in
  // and must not be used below this point.
  auto run = [run_body = body->second, call = CommandCall{std::string(window_label), args},
              responder = std::move(responder)] { run_body(call, responder); };
  // Without a spawn_ function a command marked async still runs, on the caller's thread.
  if (runs_spawned(command) && spawn_)
    spawn_(std::move(run));
  else
    run();
  return true;
}

}  // namespace mewlark
