/*
 * Supplies the bodies of the shell, settings, sound and session commands and binds them to the
 * command table. Most are thin: they pass typed arguments to a function working on the shared
 * state, then turn its result into the command's answer, with null where success has nothing to
 * report. The helpers before the registration build the theme colours, switch the debug flag file
 * and choose the tones of a sound.
 */
#include "mewlark/app/commands/core_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/base/version.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib";

// Shared by the reading and the writing settings command, so both answer with the same full
// snapshot. Text that does not parse becomes an empty object instead of an error.
CommandResult snapshot_result(const std::expected<SettingsSnapshot, std::string>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return parse_json(settings_snapshot_json(*snapshot)).value_or(Json::object());
}

}  // namespace

// Splits the packed colour into alpha, red, green and blue, highest byte first. With no colour
// given, 0xFF0078D4 yields "#0078D4" and "rgba(0,120,212,1.000)"; an alpha byte of 0x80 would be
// written as 0.502.
Json system_theme_json(std::optional<uint32_t> argb) {
  const uint32_t colour = argb.value_or(0xFF0078D4u);
  const unsigned alpha = (colour >> 24) & 0xFF, red = (colour >> 16) & 0xFF, green = (colour >> 8) & 0xFF,
                 blue = colour & 0xFF;
  // The page reads the members by name; the object keeps them in their documented order anyway.
  namespace key = record_keys::system_theme;
  nlohmann::ordered_json theme;
  theme[key::accent] = fmt::format("#{:02X}{:02X}{:02X}", red, green, blue);
  theme[key::accentRgba] = fmt::format("rgba({},{},{},{:.3f})", red, green, blue, alpha / 255.0);
  theme[key::darkMode] = true;
  return Json::parse(theme.dump());
}

// Reports no accent colour, so GetSystemTheme answers with the default of system_theme_json.
std::optional<uint32_t> system_accent_argb() { return std::nullopt; }

// The switch is a file, written for on and removed for off. On success the requested value comes
// back; on failure the error text does.
std::expected<bool, std::string> set_debug_mode_enabled(bool enabled) {
  const auto path = debug_flag_path();
  std::error_code ec;
  // A folder that already exists is no error here. This step runs for "off" as well, so a folder
  // that cannot be made fails both directions.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (enabled) {
    // Renamed into place: whatever lay there (a FIFO no one reads) cannot hold the command.
    if (auto written = write_file_atomic(path, "1"); !written) return std::unexpected(written.error());
  } else {
    // A missing file already means off; any other failure leaves the switch on, so saying "off" would lie.
    std::filesystem::remove(path, ec);
    // remove sets no error for a missing file, so ec marks a real failure. The second test asks
    // whether the entry is still there, and symlink_status looks at a link itself, so a link to
    // nothing counts as present.
    if (ec && std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found) {
      MK_WARN(kLogTarget, "debug mode switch file could not be removed", log::text("error", ec.message()));
      return std::unexpected(fmt::format("could not remove {}: {}", path.string(), ec.message()));
    }
  }
  MK_INFO(kLogTarget, "debug mode toggled — takes effect on next restart", log::boolean("enabled", enabled));
  return enabled;
}

// An unknown kind gets the two-tone default of the last line, so a sound name the table does not
// know is still heard.
std::vector<Tone> beep_pattern(std::string_view kind) {
  if (kind == "tap") return {{740, 35}};
  if (kind == "deny") return {{392, 70}, {196, 120}};
  if (kind == "allow") return {{523, 55}, {659, 55}, {784, 95}};
  if (kind == "error") return {{180, 220}};
  if (kind == "question") return {{1047, 55}, {1319, 80}};
  if (kind == "complete") return {{659, 60}, {988, 90}, {1319, 120}};
  return {{880, 70}, {660, 90}};
}

// The lambdas run long after this call, so they capture app, state and the callbacks themselves,
// not the context parameter, which ends here.
void register_core_commands(CommandTable& table, CoreCommandContext context) {
  using namespace commands;
  auto app = context.app;
  auto state = context.state;

  table.set_body<Ping>([](const CommandCall&) -> CommandResult { return Json(kProductVersionTag); });
  table.set_body<GetSystemTheme>(
      [](const CommandCall&) -> CommandResult { return system_theme_json(system_accent_argb()); });

  table.set_body<GetAllSettings>(
      [state](const CommandCall&) -> CommandResult { return snapshot_result(get_all_settings(*state)); });
  // The two callbacks travel with the command into set_setting, together with the event emitter;
  // this body does not call them itself.
  table.set_body<SetSetting>([app, state, sync = context.sync_wezterm, apply_title = context.apply_claude_title](
                                 const CommandCall&, const SetSetting::Args& args) -> CommandResult {
    return snapshot_result(set_setting(*state, app->events, args.key, args.value, sync, apply_title));
  });

  table.set_body<GetDebugModeEnabled>([](const CommandCall&) -> CommandResult { return debug_mode_enabled(); });
  table.set_body<SetDebugModeEnabled>([](const CommandCall&, const SetDebugModeEnabled::Args& args) -> CommandResult {
    auto result = set_debug_mode_enabled(args.enabled);
    if (!result) return std::unexpected(result.error());
    return *result;
  });
  table.set_body<GetLegalDocument>([](const CommandCall&, const GetLegalDocument::Args& args) -> CommandResult {
    return legal_document(args.kind);
  });
  table.set_body<PlaySoundEffect>(
      [sounds = context.sounds](const CommandCall&, const PlaySoundEffect::Args& args) -> CommandResult {
        // Without a sound player the command still succeeds with null, so the page need not treat
        // a silent set-up as an error.
        if (sounds) sounds->play(args.kind, beep_pattern(args.kind));
        return nullptr;
      });

  // list_sessions hands back JSON text; if it does not parse, the page gets an empty list.
  table.set_body<ListSessions>([state](const CommandCall&) -> CommandResult {
    return parse_json(list_sessions(*state)).value_or(Json::array());
  });
  table.set_body<ArchiveSession>([app, state](const CommandCall&, const ArchiveSession::Args& args) -> CommandResult {
    auto archived = archive_session(*state, app->events, args.session_id);
    if (!archived) return std::unexpected(archived.error());
    return nullptr;
  });
  table.set_body<RespondToPermission>([state](const CommandCall&, const RespondToPermission::Args& args) -> CommandResult {
    PermissionAnswer answer;
    answer.request_id = args.request_id;
    answer.allow = args.allow;
    // A missing or null "remember" counts as false, so an answer is remembered just when the page
    // asks for it.
    answer.remember = args.remember.value_or(false);
    auto done = respond_to_permission(*state, answer);
    if (!done) return std::unexpected(done.error());
    return nullptr;
  });
  table.set_body<RevokeAllGrants>([state](const CommandCall&) -> CommandResult {
    auto deleted = revoke_all_grants(*state);
    if (!deleted) return std::unexpected(deleted.error());
    // Unlike the other session actions here, this one answers with the value its function
    // returned, not null.
    return *deleted;
  });
  // Passes app as well as state, unlike the permission answer, which needs the state alone.
  table.set_body<RespondToQuestion>([app, state](const CommandCall&, const RespondToQuestion::Args& args) -> CommandResult {
    QuestionAnswer answer;
    answer.request_id = args.request_id;
    answer.answers = args.answers;
    answer.answer_sources = args.answer_sources;
    answer.session_id = args.session_id;
    auto done = respond_to_question(*app, *state, answer);
    if (!done) return std::unexpected(done.error());
    return nullptr;
  });
}

}  // namespace mewlark
