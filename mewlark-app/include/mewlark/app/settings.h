#pragma once
// The settings service: every setting is a text value under a dotted key in the store's
// key/value table. Native readers take their own default when a key is missing; native
// writers and the page's set_setting go through persist_setting.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mewlark/app/commands/command_protocol.h"

namespace mewlark {

class Storage;
class EventEmitter;
struct AppState;

// The whole settings table, key to value.
using SettingsSnapshot = std::map<std::string, std::string>;

inline constexpr size_t kMaxSettingKeyBytes = 96;
inline constexpr size_t kMaxSettingValueBytes = 512;

// 1 to 96 bytes of ASCII letters, digits, '.', '_' and '-'. Error: "invalid setting key: {key}".
std::expected<void, std::string> validate_setting_key(std::string_view key);
// At most 512 bytes. Error: "setting value too long for key: {key}".
std::expected<void, std::string> validate_setting_value(std::string_view key,
                                                        std::string_view value);

// False only for a stored "false"; the default when there is no store, no value or a read error.
bool read_bool_setting(const std::shared_ptr<Storage>& store, std::string_view key,
                       bool default_value);
// Every row of the settings table; empty without a store. Error: the store's error text.
std::expected<SettingsSnapshot, std::string> load_all_settings(const std::shared_ptr<Storage>& store);
// The snapshot as the page receives it: one JSON object, key to string value.
std::string settings_snapshot_json(const SettingsSnapshot& snapshot);
// Sends "mewlark:settings-snapshot" to every window; a failure is logged and ignored.
void emit_settings_snapshot(EventEmitter& emitter, const SettingsSnapshot& snapshot);
// Validates and stores one setting. Without a store it fails (nothing can be kept).
std::expected<void, std::string> persist_setting(const AppState& state, std::string_view key,
                                                 std::string_view value);

inline constexpr std::string_view kClaudeTitleSetting = "integrations.disable_claude_title";

// Puts Claude Code's settings in line with the title switch (on or off); error: the text shown.
using ApplyClaudeTitle = std::function<std::expected<void, std::string>(bool on)>;

// Body of the set_setting command (its guard is checked by the dispatcher): stores the value,
// runs `sync_wezterm` when the key is integrations.wezterm_enabled, reloads and emits the
// snapshot and returns it. For integrations.disable_claude_title, `apply_claude_title` runs
// first with the new state, and when it fails nothing is stored (the switch and Claude Code's
// settings stay as they were). Nothing is emitted when applying, storing or reloading fails.
std::expected<SettingsSnapshot, std::string> set_setting(
    const AppState& state, EventEmitter& emitter, std::string_view key, std::string_view value,
    const std::function<void()>& sync_wezterm, const ApplyClaudeTitle& apply_claude_title = nullptr);
// Body of the get_all_settings command.
std::expected<SettingsSnapshot, std::string> get_all_settings(const AppState& state);

}  // namespace mewlark
