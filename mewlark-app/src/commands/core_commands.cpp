#include "mewlark/app/commands/core_commands.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib";

std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  const std::string* text = json_text(args, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::string text_arg(const Json& args, std::string_view key) { return *json_text(args, key); }

CommandResult snapshot_result(const std::expected<SettingsSnapshot, std::string>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return parse_json(settings_snapshot_json(*snapshot)).value_or(Json::object());
}

}  // namespace

Json system_theme_json(std::optional<uint32_t> argb) {
  const uint32_t colour = argb.value_or(0xFF0078D4u);
  const unsigned alpha = (colour >> 24) & 0xFF, red = (colour >> 16) & 0xFF, green = (colour >> 8) & 0xFF,
                 blue = colour & 0xFF;
  // The page reads the members by name; the object keeps them in their documented order anyway.
  nlohmann::ordered_json theme;
  theme["accent"] = fmt::format("#{:02X}{:02X}{:02X}", red, green, blue);
  theme["accentRgba"] = fmt::format("rgba({},{},{},{:.3f})", red, green, blue, alpha / 255.0);
  theme["darkMode"] = true;
  return Json::parse(theme.dump());
}

std::optional<uint32_t> system_accent_argb() { return std::nullopt; }

std::expected<bool, std::string> set_debug_mode_enabled(bool enabled) {
  const auto path = debug_flag_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (enabled) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !(out << "1") || !(out.flush()))
      return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  } else {
    // A missing file already means off; any other failure leaves the switch on, so saying "off" would lie.
    std::filesystem::remove(path, ec);
    if (ec && std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found) {
      MK_WARN(kLogTarget, "debug mode switch file could not be removed", log::text("error", ec.message()));
      return std::unexpected(fmt::format("could not remove {}: {}", path.string(), ec.message()));
    }
  }
  MK_INFO(kLogTarget, "debug mode toggled — takes effect on next restart", log::boolean("enabled", enabled));
  return enabled;
}

std::vector<Tone> beep_pattern(std::string_view kind) {
  if (kind == "tap") return {{740, 35}};
  if (kind == "deny") return {{392, 70}, {196, 120}};
  if (kind == "allow") return {{523, 55}, {659, 55}, {784, 95}};
  if (kind == "error") return {{180, 220}};
  if (kind == "question") return {{1047, 55}, {1319, 80}};
  if (kind == "complete") return {{659, 60}, {988, 90}, {1319, 120}};
  return {{880, 70}, {660, 90}};
}

void RecordingSoundSink::play(std::string_view kind, const std::vector<Tone>&) {
  std::lock_guard lock(mutex_);
  kinds_.emplace_back(kind);
}

std::vector<std::string> RecordingSoundSink::kinds() const {
  std::lock_guard lock(mutex_);
  return kinds_;
}

void register_core_commands(CommandTable& table, CoreCommandContext context) {
  auto app = context.app;
  auto state = context.state;

  table.set_body("ping", [](const CommandCall&) -> CommandResult { return Json(kPingReply); });
  table.set_body("get_system_theme",
                 [](const CommandCall&) -> CommandResult { return system_theme_json(system_accent_argb()); });

  table.set_body("get_all_settings",
                 [state](const CommandCall&) -> CommandResult { return snapshot_result(get_all_settings(*state)); });
  table.set_body("set_setting", [app, state, sync = context.sync_wezterm,
                                 apply_title = context.apply_claude_title](const CommandCall& call) -> CommandResult {
    return snapshot_result(set_setting(*state, app->events, text_arg(call.args, "key"), text_arg(call.args, "value"),
                                       sync, apply_title));
  });

  table.set_body("get_debug_mode_enabled", [](const CommandCall&) -> CommandResult { return debug_mode_enabled(); });
  table.set_body("set_debug_mode_enabled", [](const CommandCall& call) -> CommandResult {
    auto result = set_debug_mode_enabled(call.args["enabled"].get<bool>());
    if (!result) return std::unexpected(result.error());
    return *result;
  });
  table.set_body("get_legal_document",
                 [](const CommandCall& call) -> CommandResult { return legal_document(text_arg(call.args, "kind")); });
  table.set_body("play_sound_effect", [sounds = context.sounds](const CommandCall& call) -> CommandResult {
    const std::string kind = text_arg(call.args, "kind");
    if (sounds) sounds->play(kind, beep_pattern(kind));
    return nullptr;
  });

  table.set_body("list_sessions", [state](const CommandCall&) -> CommandResult {
    return parse_json(list_sessions(*state)).value_or(Json::array());
  });
  table.set_body("archive_session", [app, state](const CommandCall& call) -> CommandResult {
    auto archived = archive_session(*state, app->events, text_arg(call.args, "sessionId"));
    if (!archived) return std::unexpected(archived.error());
    return nullptr;
  });
  table.set_body("respond_to_permission", [state](const CommandCall& call) -> CommandResult {
    PermissionAnswer answer;
    answer.request_id = text_arg(call.args, "requestId");
    answer.allow = call.args["allow"].get<bool>();
    answer.remember = json_bool(call.args, "remember").value_or(false);
    answer.session_id = optional_text(call.args, "sessionId");
    answer.tool = optional_text(call.args, "tool");
    auto done = respond_to_permission(*state, answer);
    if (!done) return std::unexpected(done.error());
    return nullptr;
  });
  table.set_body("revoke_all_grants", [state](const CommandCall&) -> CommandResult {
    auto deleted = revoke_all_grants(*state);
    if (!deleted) return std::unexpected(deleted.error());
    return *deleted;
  });
  table.set_body("respond_to_question", [app, state](const CommandCall& call) -> CommandResult {
    QuestionAnswer answer;
    answer.request_id = text_arg(call.args, "requestId");
    answer.answers = call.args["answers"];
    if (const Json* sources = json_member(call.args, "answerSources"); sources && !sources->is_null())
      answer.answer_sources = *sources;
    answer.session_id = optional_text(call.args, "sessionId");
    auto done = respond_to_question(*app, *state, answer);
    if (!done) return std::unexpected(done.error());
    return nullptr;
  });
}

}  // namespace mewlark
