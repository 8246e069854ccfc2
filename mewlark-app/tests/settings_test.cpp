/*
 * Checks how settings are validated, read as booleans, stored and announced, using a real store in
 * a temporary folder. Most tests build an AppState on that store, send a key and value through
 * persist_setting or set_setting, and compare the returned result with the stored rows, the
 * recorded events and the captured logs. Store failures are provoked by dropping the settings
 * table through the store's own connection, emitter failures by filling fail_with. Each test
 * declares the folder before the state or store that uses it, so the folder is destroyed last.
 */
#include "mewlark/app/settings.h"

#include <gtest/gtest.h>

#include "mewlark/app/app_state.h"
#include "test_support.h"

namespace mewlark {
namespace {

using testing::LogCapture;
using testing::RecordingEmitter;
using testing::TempDir;

// A failed open is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The caller then gets null.
std::shared_ptr<Storage> open_temp_store(const TempDir& dir) {
  auto store = open_storage_at(dir.path() / "mewlark.db");
  EXPECT_TRUE(store.has_value());
  return store ? *store : nullptr;
}

TEST(SettingValidation, KeysAndValuesByBytes) {
  struct Case {
    std::string key;
    std::string value;
    std::optional<std::string> error;
  };
  // The longest key that passes and the shortest that is refused for its length: 96 and 97 bytes.
  const std::string key96(96, 'k');
  const std::string key97(97, 'k');
  // Each "é" takes two bytes in UTF-8, so 200 of them make 400 bytes and 257 make 514. The second
  // value is over the 512-byte limit with only 257 characters, which proves that bytes are
  // counted.
  std::string two_byte_200;
  for (int i = 0; i < 200; ++i) two_byte_200 += "é";
  std::string two_byte_257;
  for (int i = 0; i < 257; ++i) two_byte_257 += "é";
  const Case cases[] = {
      {"A.b_c-9", "v", std::nullopt},
      {key96, "v", std::nullopt},
      {key97, "v", "invalid setting key: " + key97},
      {"", "v", "invalid setting key: "},
      {"a b", "v", "invalid setting key: a b"},
      {"a/b", "v", "invalid setting key: a/b"},
      {"ä", "v", "invalid setting key: ä"},
      {"v512", std::string(512, 'x'), std::nullopt},
      {"v513", std::string(513, 'x'), "setting value too long for key: v513"},
      {"v400", two_byte_200, std::nullopt},
      {"v514", two_byte_257, "setting value too long for key: v514"},
      {"empty", "", std::nullopt},
  };
  TempDir dir;
  AppState state({}, open_temp_store(dir));
  for (const Case& c : cases) {
    // The key is cut to 20 bytes so that the 97-byte key does not flood a failure message; the
    // value's size tells the long cases apart.
    SCOPED_TRACE(c.key.substr(0, 20) + " / value bytes " + std::to_string(c.value.size()));
    auto r = persist_setting(state, c.key, c.value);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      if (!c.key.empty()) {
        // A refused pair must leave no row behind. value() throws if the read itself fails, so
        // nullopt here really means that the key is absent.
        EXPECT_EQ(state.storage->get_setting(c.key).value(), std::nullopt);
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(state.storage->get_setting(c.key).value(), std::optional<std::string>(c.value));
    }
  }
}

TEST(ReadBoolSetting, OnlyExactFalseIsFalse) {
  TempDir dir;
  auto store = open_temp_store(dir);
  // Only the exact lower-case text "false" reads as false. Other case, a leading space, "0", "no"
  // and even an empty value all read as true.
  const std::pair<const char*, bool> stored[] = {
      {"false", false}, {"true", true}, {"False", true}, {"FALSE", true},
      {"0", true},      {"no", true},   {"", true},      {" false", true},
  };
  for (auto [value, expected] : stored) {
    ASSERT_TRUE(store->set_setting("flag", value).has_value());
    // The default passed in is the opposite of the expected result, so a read that wrongly fell
    // back to the default would fail. For "false" the default is true, and false can only come
    // from the stored text.
    EXPECT_EQ(read_bool_setting(store, "flag", !expected), expected) << '"' << value << '"';
  }
  EXPECT_TRUE(read_bool_setting(store, "missing", true));
  EXPECT_FALSE(read_bool_setting(store, "missing", false));
  EXPECT_TRUE(read_bool_setting(nullptr, "flag", true));
  EXPECT_FALSE(read_bool_setting(nullptr, "flag", false));
  // A read error gives the default.
  (void)store->with_connection([](storage::Connection& db) { return db.execute_batch("DROP TABLE settings"); });
  EXPECT_TRUE(read_bool_setting(store, "flag", true));
}

TEST(SetSetting, StoresReloadsAndEmitsTheSnapshot) {
  TempDir dir;
  AppState state({}, open_temp_store(dir));
  RecordingEmitter emitter;
  int wezterm_syncs = 0;
  auto sync = [&] { ++wezterm_syncs; };
  // Written straight to the store, so it emits nothing. Finding it in the snapshot below shows
  // that set_setting reloads the whole table and does not return just the key it wrote.
  ASSERT_TRUE(state.storage->set_setting("display.monitor_index", "1").has_value());

  auto snapshot = set_setting(state, emitter, "panel.max_width", "600", sync);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(*snapshot, (SettingsSnapshot{{"display.monitor_index", "1"}, {"panel.max_width", "600"}}));
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].event, "mewlark:settings-snapshot");
  EXPECT_EQ(emitter.events[0].window, "");
  EXPECT_EQ(emitter.events[0].payload, R"({"display.monitor_index":"1","panel.max_width":"600"})");
  EXPECT_EQ(wezterm_syncs, 0);

  // The WezTerm sync runs for this exact key only: panel.max_width above and the longer key ending
  // in ".x" below leave the count alone.
  ASSERT_TRUE(set_setting(state, emitter, "integrations.wezterm_enabled", "true", sync).has_value());
  EXPECT_EQ(wezterm_syncs, 1);
  ASSERT_TRUE(set_setting(state, emitter, "integrations.wezterm_enabled.x", "true", sync).has_value());
  EXPECT_EQ(wezterm_syncs, 1);

  auto refused = set_setting(state, emitter, "a/b", "v", sync);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid setting key: a/b");
  // Three accepted calls gave three events; the refused one added none. The store holds four keys,
  // those three and the one written directly at the start.
  EXPECT_EQ(emitter.events.size(), 3u);
  EXPECT_EQ(get_all_settings(state).value().size(), 4u);
}

// The title switch puts Claude Code's settings in line before it is stored, so a refusal
// leaves both as they were and a store failure takes the settings back.
TEST(SetSetting, TheClaudeTitleSwitchIsAppliedBeforeItIsStored) {
  TempDir dir;
  AppState state({}, open_temp_store(dir));
  RecordingEmitter emitter;
  // Records every value handed to the callback, in call order, including calls that are then
  // refused.
  std::vector<bool> applied;
  std::optional<std::string> refusal;
  ApplyClaudeTitle apply = [&](bool on) -> std::expected<void, std::string> {
    applied.push_back(on);
    if (refusal) return std::unexpected(*refusal);
    return {};
  };

  // Both values of the switch go through the callback, while panel.max_width does not, hence
  // {false, true} after three stored settings and three events.
  ASSERT_TRUE(set_setting(state, emitter, "integrations.disable_claude_title", "false", nullptr, apply));
  ASSERT_TRUE(set_setting(state, emitter, "integrations.disable_claude_title", "true", nullptr, apply));
  ASSERT_TRUE(set_setting(state, emitter, "panel.max_width", "600", nullptr, apply));
  EXPECT_EQ(applied, (std::vector<bool>{false, true}));
  EXPECT_EQ(emitter.events.size(), 3u);

  refusal = "Claude Code settings: invalid JSON: x";
  auto refused = set_setting(state, emitter, "integrations.disable_claude_title", "false", nullptr, apply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), *refusal);
  // The callback refused "false", so the "true" stored earlier must still be there and no fourth
  // event may appear.
  EXPECT_EQ(state.storage->get_setting("integrations.disable_claude_title").value(), "true");
  EXPECT_EQ(emitter.events.size(), 3u);

  refusal.reset();
  // Emptied so that the list holds just the calls made during the failing write: false as
  // requested, then true to take it back.
  applied.clear();
  (void)state.storage->with_connection(
      [](storage::Connection& db) { return db.execute_batch("DROP TABLE settings"); });
  ASSERT_FALSE(set_setting(state, emitter, "integrations.disable_claude_title", "false", nullptr, apply));
  EXPECT_EQ(applied, (std::vector<bool>{false, true}));  // back to the default that stays in force
}

TEST(SetSetting, WithoutAStoreFailsAndEmitsNothing) {
  LogCapture logs;
  AppState state({}, nullptr);
  RecordingEmitter emitter;
  auto r = set_setting(state, emitter, "panel.max_width", "600", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "settings store unavailable; setting not persisted: panel.max_width");
  EXPECT_TRUE(emitter.events.empty());
  EXPECT_EQ(logs.matching("WARN mewlark_app_lib::settings: settings store unavailable; setting not "
                          "persisted key=\"panel.max_width\"")
                .size(),
            1u);
  // Reading without a store gives an empty snapshot, not an error, unlike writing.
  EXPECT_EQ(get_all_settings(state).value(), SettingsSnapshot{});
  // Validation still comes first.
  EXPECT_EQ(persist_setting(state, "", "v").error(), "invalid setting key: ");
}

TEST(SetSetting, StoreFailuresAreReturnedAndEmitFailuresOnlyLogged) {
  LogCapture logs;
  TempDir dir;
  AppState state({}, open_temp_store(dir));
  RecordingEmitter emitter;
  emitter.fail_with = "window gone";
  auto stored = set_setting(state, emitter, "k", "v", nullptr);
  // The value is already stored when the emitter fails, so the call still succeeds and the failure
  // shows up only in the log.
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(logs.matching("failed to emit settings snapshot error=window gone").size(), 1u);

  emitter.fail_with.reset();
  (void)state.storage->with_connection(
      [](storage::Connection& db) { return db.execute_batch("DROP TABLE settings"); });
  auto failed = set_setting(state, emitter, "k", "v", nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "sqlite error: no such table: settings");
  EXPECT_EQ(load_all_settings(state.storage).error(), "sqlite error: no such table: settings");
  // Empty for two reasons: the recorder returns its error before recording the first event, and
  // the failed write never gets as far as emitting.
  EXPECT_TRUE(emitter.events.empty());
}

}  // namespace
}  // namespace mewlark
