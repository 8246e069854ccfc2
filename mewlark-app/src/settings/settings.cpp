/*
 * Checks, stores and reads back settings kept as text under text keys, and tells the pages about
 * changes. A change goes through set_setting: the value is validated and written, the whole table
 * is read again, and that snapshot is both emitted and returned. One key also drives a callback
 * that has to succeed before the value is stored. Errors come back as text, and a failed emit is
 * only logged.
 */
#include "mewlark/app/settings.h"

#include <nlohmann/json.hpp>

#include "mewlark/app/app_state.h"
#include "mewlark/app/event_emitter.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/storage/storage.h"

namespace mewlark {

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib::settings";

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::expected<void, std::string> validate_setting_key(std::string_view key) {
  bool ok = !key.empty() && key.size() <= kMaxSettingKeyBytes;
  // Once ok is false it stays false, so one bad character refuses the key whatever follows it.
  for (char c : key) ok = ok && is_key_char(c);
  if (!ok) return std::unexpected("invalid setting key: " + std::string(key));
  return {};
}

std::expected<void, std::string> validate_setting_value(std::string_view key,
                                                        std::string_view value) {
  if (value.size() > kMaxSettingValueBytes)
    return std::unexpected("setting value too long for key: " + std::string(key));
  return {};
}

bool read_bool_setting(const std::shared_ptr<Storage>& store, std::string_view key,
                       bool default_value) {
  if (!store) return default_value;
  auto value = store->get_setting(key);
  if (!value || !*value) return default_value;
  // Only the exact text "false" turns a switch off: "0", "False" and an empty value all read as
  // on.
  return **value != "false";
}

std::expected<SettingsSnapshot, std::string> load_all_settings(const std::shared_ptr<Storage>& store) {
  // With no store, reading gives an empty snapshot and not an error, while persist_setting refuses
  // to write.
  if (!store) return SettingsSnapshot{};
  auto rows = store->with_connection(
      [](storage::Connection& db) -> std::expected<SettingsSnapshot, storage::SqliteError> {
        auto stmt = db.prepare("SELECT key, value FROM settings ORDER BY key");
        if (!stmt) return std::unexpected(stmt.error());
        SettingsSnapshot out;
        for (;;) {
          auto step = stmt->step();
          if (!step) return std::unexpected(step.error());
          // The snapshot is returned only after the last row; a failing step returns its error and
          // drops the rows read so far.
          if (*step == storage::Step::Done) return out;
          out.insert_or_assign(stmt->column_text(0), stmt->column_text(1));
        }
      });
  if (!rows) return std::unexpected(StorageError::sqlite(rows.error()).text());
  return std::move(*rows);
}

std::string settings_snapshot_json(const SettingsSnapshot& snapshot) {
  Json object = Json::object();
  for (const auto& [key, value] : snapshot) object[key] = value;
  return to_json_compact(object);
}

void emit_settings_snapshot(EventEmitter& emitter, const SettingsSnapshot& snapshot) {
  // A state, not a one-off event: a page that starts listening after a change (one still starting,
  // which read the settings a moment before) is sent the settings as they are now, not left with
  // what it read.
  auto sent = emitter.emit_state(events::kSettingsSnapshot, [json = settings_snapshot_json(snapshot)] { return json; });
  if (!sent) MK_WARN(kLogTarget, "failed to emit settings snapshot", log::display("error", sent.error()));
}

std::expected<void, std::string> persist_setting(const AppState& state, std::string_view key,
                                                 std::string_view value) {
  // Key and value are checked before the store is looked at, so a bad key gets its own error even
  // when there is no store.
  if (auto r = validate_setting_key(key); !r) return r;
  if (auto r = validate_setting_value(key, value); !r) return r;
  if (!state.storage) {
    // Reporting success here would let the page believe a change was kept that is lost at the
    // next start.
    MK_WARN(kLogTarget, "settings store unavailable; setting not persisted", log::text("key", key));
    return std::unexpected("settings store unavailable; setting not persisted: " + std::string(key));
  }
  if (auto r = state.storage->set_setting(key, value); !r) return std::unexpected(r.error().text());
  return {};
}

std::expected<SettingsSnapshot, std::string> set_setting(
    const AppState& state, EventEmitter& emitter, std::string_view key, std::string_view value,
    const std::function<void()>& sync_wezterm, const ApplyClaudeTitle& apply_claude_title) {
  if (key == kClaudeTitleSetting && apply_claude_title) {
    // persist_setting checks the value too, but only after the callback has run; checking here
    // keeps a refused value from being applied at all.
    if (auto r = validate_setting_value(key, value); !r) return std::unexpected(r.error());
    // Read before the write, as the way back if storing fails. A setting never stored counts as
    // on.
    const bool was_on = read_bool_setting(state.storage, key, true);
    const bool on = value != "false";
    if (auto applied = apply_claude_title(on); !applied) return std::unexpected(applied.error());
    // For example, with "true" stored and "false" asked for, the callback gets false; if the write
    // then fails, it gets true again and the caller receives the write's error.
    if (auto r = persist_setting(state, key, value); !r) {
      // Claude Code's settings follow the switch that stays stored.
      if (on != was_on) (void)apply_claude_title(was_on);
      return std::unexpected(r.error());
    }
  } else if (auto r = persist_setting(state, key, value); !r) {
    return std::unexpected(r.error());
  }
  // Runs after the write, so a callback that reads the setting finds the new value.
  if (key == "integrations.wezterm_enabled" && sync_wezterm) sync_wezterm();
  auto snapshot = load_all_settings(state.storage);
  // The value is already stored here: an error at this point means the snapshot could not be read,
  // and no event goes out.
  if (!snapshot) return snapshot;
  emit_settings_snapshot(emitter, *snapshot);
  return snapshot;
}

std::expected<SettingsSnapshot, std::string> get_all_settings(const AppState& state) {
  return load_all_settings(state.storage);
}

}  // namespace mewlark
