/*
 * Exercises the move from an older data folder to the current one, with real files and real SQLite
 * databases in temporary folders. The first group calls migrate_legacy_data on two sibling folders
 * and compares the returned list of created targets with what is on disk. The second runs
 * migrate_legacy_setting_defaults on an open store, where a marker file decides whether the
 * rewrites run at all. The last goes through prepare_local_store, which chains copying, opening,
 * rewriting and loading of grants. Steps that leave no trace in files or in the store are observed
 * through captured log lines.
 */
#include "mewlark/app/legacy_migration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Tests pass paths whose folders do not exist yet, so this relies on write_file_atomic to create
// them. A failed ASSERT leaves just this helper: the test is marked as failed but its next line
// still runs.
void write(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(write_file_atomic(path, bytes).has_value()) << path;
}

// A file that cannot be read yields "<missing>", so a comparison fails with readable text instead
// of an exception.
std::string content(const fs::path& path) { return read_file(path).value_or("<missing>"); }

void exec(storage::Connection& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// A database in the earlier product's layout with one setting and one grant.
void make_legacy_db(const fs::path& path) {
  // SQLite creates a missing database file but not the folder around it.
  fs::create_directories(path.parent_path());
  auto db = storage::Connection::open(path);
  ASSERT_TRUE(db.has_value());
  exec(*db, kSchemaBatch);
  // 13px is a value that the default rewrites change, so the start-up test can watch it become
  // 11px. The grant under session '*' is the one that test expects back as the tool "Bash".
  exec(*db,
       "INSERT INTO settings (key, value) VALUES ('panel.font_size', '13px');"
       "INSERT INTO permission_grants (session_id, tool, granted_at) VALUES ('*', 'Bash', 1);");
}

// Lists folders as well as files. The iterator does not descend into directory links by default,
// so a copied link would show up as one extra entry.
std::vector<std::string> relative_entries(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  // Directory iteration has no defined order; without sorting, the comparison with a fixed list
  // could fail at random.
  std::sort(out.begin(), out.end());
  return out;
}

// Neither folder is created up front. A test that needs one makes it, and the absent state is
// itself a case under test.
class LegacyDataTest : public ::testing::Test {
 protected:
  fs::path legacy() const { return dir_.path() / "Tindrel"; }
  fs::path own() const { return dir_.path() / "Mewlark"; }
  TempDir dir_;
};

TEST_F(LegacyDataTest, NothingToDoWithoutALegacyRoot) {
  // A missing source is a success with an empty list, not an error.
  EXPECT_TRUE(migrate_legacy_data(legacy(), own()).value().empty());
  EXPECT_FALSE(fs::exists(own()));
  // A legacy "folder" that is a plain file, or a link to nowhere, counts as absent too.
  write(legacy(), "not a folder");
  EXPECT_TRUE(migrate_legacy_data(legacy(), own()).value().empty());
  // The name must be free before the link can be made, since create_symlink fails on an existing
  // path.
  fs::remove(legacy());
  fs::create_symlink(dir_.path() / "nowhere", legacy());
  EXPECT_TRUE(migrate_legacy_data(legacy(), own()).value().empty());
  EXPECT_FALSE(fs::exists(own()));
}

TEST_F(LegacyDataTest, CopiesMissingTargetsAndSkipsLinks) {
  make_legacy_db(legacy() / "data" / "tindrel.db");
  write(legacy() / "config.toml", "legacy = true\n");
  write(legacy() / "runtime" / "usage.json", "{\"u\":1}");
  write(legacy() / "identity" / "key.txt", "k");
  write(legacy() / "identity" / "sub" / "nested.txt", "n");
  write(dir_.path() / "outside.txt", "o");
  // One link leads to a file outside the folder and the other to a folder inside it. If either
  // were copied or followed, "file-link" or "dir-link" would appear in the exact listing checked
  // below.
  fs::create_symlink(dir_.path() / "outside.txt", legacy() / "identity" / "file-link");
  fs::create_directory_symlink(legacy() / "identity" / "sub", legacy() / "identity" / "dir-link");
  write(own() / "config.toml", "mine = true\n");  // an existing target is never replaced

  auto copied = migrate_legacy_data(legacy(), own());
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  // The order is part of the expectation: database, usage file, identity folder. The folder counts
  // as one entry however many files it holds, and config.toml is absent because its target already
  // existed.
  EXPECT_EQ(*copied, (CopiedList{own() / "data" / "mewlark.db", own() / "runtime" / "usage.json",
                                 own() / "identity"}));
  EXPECT_EQ(content(own() / "config.toml"), "mine = true\n");
  EXPECT_EQ(content(own() / "runtime" / "usage.json"), "{\"u\":1}");
  EXPECT_EQ(relative_entries(own() / "identity"),
            (std::vector<std::string>{"key.txt", "sub", "sub/nested.txt"}));
  auto store = open_storage_at(own() / "data" / "mewlark.db");
  ASSERT_TRUE(store.has_value());
  // Reading the setting through the ordinary store shows that the renamed copy is a working
  // database, not merely a file of the right name.
  EXPECT_EQ((*store)->get_setting("panel.font_size").value(), std::optional<std::string>("13px"));
  EXPECT_FALSE(fs::exists(own() / "data" / "mewlark.db.migrating"));

  // Later changes of the legacy files never arrive: every target exists now.
  write(legacy() / "runtime" / "usage.json", "{\"u\":2}");
  // The identity folder is decided as a whole, so a file added to the source later is not merged
  // into the existing copy.
  write(legacy() / "identity" / "late.txt", "l");
  EXPECT_TRUE(migrate_legacy_data(legacy(), own()).value().empty());
  EXPECT_EQ(content(own() / "runtime" / "usage.json"), "{\"u\":1}");
  EXPECT_FALSE(fs::exists(own() / "identity" / "late.txt"));
}

// Each target is judged on its own: the existing database and identity folder stay, while the
// config and usage files are still copied.
TEST_F(LegacyDataTest, ExistingDatabaseIsKeptWhileOtherItemsStillArrive) {
  make_legacy_db(legacy() / "data" / "tindrel.db");
  write(legacy() / "config.toml", "legacy = true\n");
  write(legacy() / "runtime" / "usage.json", "{}");
  // These bytes are not a SQLite database, yet the call has to succeed, so the presence of the
  // target must be enough to skip it.
  write(own() / "data" / "mewlark.db", "my own bytes");
  // Even an empty folder counts as an existing target.
  fs::create_directories(own() / "identity");
  fs::create_directories(legacy() / "identity");
  write(legacy() / "identity" / "key.txt", "k");

  auto copied = migrate_legacy_data(legacy(), own());
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, (CopiedList{own() / "config.toml", own() / "runtime" / "usage.json"}));
  EXPECT_EQ(content(own() / "data" / "mewlark.db"), "my own bytes");
  EXPECT_FALSE(fs::exists(own() / "identity" / "key.txt"));  // the own folder exists: left alone
}

TEST_F(LegacyDataTest, DatabaseInUseIsCopiedWithItsUncheckpointedChanges) {
  const fs::path source = legacy() / "data" / "tindrel.db";
  make_legacy_db(source);
  // Another process keeps the database open in WAL mode; its latest rows live only in the -wal
  // file, so a byte copy of the main file would lose them.
  auto live = storage::Connection::open(source);
  ASSERT_TRUE(live.has_value());
  // Switching automatic checkpoints off keeps the new row in the -wal file. The connection must
  // also stay open during the copy, because closing the last one normally checkpoints and would
  // move the row into the main file.
  exec(*live, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
              "INSERT INTO settings (key, value) VALUES ('late.key', 'late');");

  auto copied = migrate_legacy_data(legacy(), own());
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  auto store = open_storage_at(own() / "data" / "mewlark.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->get_setting("late.key").value(), std::optional<std::string>("late"));
}

TEST_F(LegacyDataTest, FirstFailureStopsTheRestAndLosesNothing) {
  // A legacy database that is not a database: the copy fails and leaves no target behind.
  write(legacy() / "data" / "tindrel.db", std::string(4096, 'x'));
  // This file could be copied without trouble, but its turn comes after the database. Its absence
  // from the own folder afterwards shows that the run ended at the first failure.
  write(legacy() / "config.toml", "legacy = true\n");
  auto failed = migrate_legacy_data(legacy(), own());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "sqlite error: file is not a database");
  EXPECT_FALSE(fs::exists(own() / "data" / "mewlark.db"));
  EXPECT_FALSE(fs::exists(own() / "data" / "mewlark.db.migrating"));
  EXPECT_FALSE(fs::exists(own() / "config.toml"));

  // The own folder cannot be created: an io error, the legacy files untouched.
  fs::remove(legacy() / "data" / "tindrel.db");
  // The first attempt may have created this folder, and a plain file cannot take the name while it
  // exists.
  fs::remove_all(own());
  write(own(), "a file where the folder belongs");
  auto blocked = migrate_legacy_data(legacy(), own());
  ASSERT_FALSE(blocked.has_value());
  // Just the prefix is compared, leaving the detail after it open; the full text is printed if the
  // check fails.
  EXPECT_TRUE(blocked.error().text().starts_with("io error: ")) << blocked.error().text();
  EXPECT_EQ(content(legacy() / "config.toml"), "legacy = true\n");
  EXPECT_EQ(content(own()), "a file where the folder belongs");
}

TEST_F(LegacyDataTest, UnreadableIdentityFolderLeavesNoHalfCopyBehind) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  write(legacy() / "identity" / "key.txt", "k");
  write(legacy() / "identity" / "locked" / "secret.txt", "s");
  // Without permissions the subfolder cannot be listed, so the copy fails somewhere inside the
  // identity folder, possibly after key.txt has been copied.
  fs::permissions(legacy() / "identity" / "locked", fs::perms::none);
  auto failed = migrate_legacy_data(legacy(), own());
  // Access is restored before the first ASSERT, which would otherwise leave the test with a locked
  // folder that is hard to clean up. The second copy needs it as well.
  fs::permissions(legacy() / "identity" / "locked", fs::perms::owner_all);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("io error: ")) << failed.error().text();
  // Neither the final folder nor the working one may remain. A partial folder under the final name
  // would count as an existing target at the next start and never be completed.
  EXPECT_FALSE(fs::exists(own() / "identity"));
  EXPECT_FALSE(fs::exists(own() / ".identity.migrating"));
  // Readable again: the next start copies the whole folder.
  EXPECT_EQ(migrate_legacy_data(legacy(), own()).value(), CopiedList{own() / "identity"});
  EXPECT_EQ(content(own() / "identity" / "locked" / "secret.txt"), "s");
}

// Stored value of one key before the rewrites -> value after them.
struct RewriteCase {
  const char* key;
  const char* before;
  const char* after;
  size_t infos;  // rewrite records of the first pass
};

TEST(LegacySettingDefaults, RewriteChainRunsOnceAndLandsOnTheLatestDefault) {
  // The last number counts rewrites, not distinct results: 11px ends where it began but takes 3,
  // so it leaves that value and returns to it. 90px takes two steps to 72px and 78px takes one.
  // Values such as 6px, 10px and 14px match no rewrite and keep their text with 0 records.
  const RewriteCase cases[] = {
      {"panel.font_size", "5px", "11px", 6},  {"panel.font_size", "7px", "11px", 5},
      {"panel.font_size", "9px", "11px", 4},  {"panel.font_size", "11px", "11px", 3},
      {"panel.font_size", "12px", "11px", 5}, {"panel.font_size", "13px", "11px", 6},
      {"panel.font_size", "18px", "11px", 2}, {"panel.font_size", "6px", "6px", 0},
      {"panel.font_size", "10px", "10px", 0}, {"panel.font_size", "14px", "14px", 0},
      {"panel.card_height", "90px", "72px", 2}, {"panel.card_height", "78px", "72px", 1},
      {"panel.max_height", "620px", "420px", 1}, {"panel.max_width", "620px", "560px", 1},
      {"bar.collapsed_width", "280", "200", 1}, {"bar.collapsed_width", "280px", "200", 1},
      {"bar.collapsed_height", "28", "30", 1},  {"bar.collapsed_height", "28px", "30", 1},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.before);
    // Log capture, folder and store are new for each row. A shared marker would block the rewrites
    // of every row after the first, and shared logs would add up the counts.
    LogCapture logs;
    TempDir dir;
    auto store = open_storage_at(dir.path() / "data" / "mewlark.db");
    ASSERT_TRUE(store.has_value());
    const fs::path marker = legacy_settings_marker_path(dir.path());
    ASSERT_TRUE((*store)->set_setting(c.key, c.before).has_value());

    migrate_legacy_setting_defaults(**store, marker);
    EXPECT_EQ((*store)->get_setting(c.key).value(), std::optional<std::string>(c.after));
    EXPECT_EQ(logs.matching("migrated legacy setting default").size(), c.infos);
    // The marker is also expected in the rows with 0 rewrites: it records that the pass ran, not
    // that it changed something.
    EXPECT_TRUE(fs::exists(marker));

    // A second start changes nothing, even where the chain would write again.
    ASSERT_TRUE((*store)->set_setting(c.key, c.before).has_value());
    // With 5px put back, a second run of the chain would give 11px and raise the count from 6 to
    // 12. The marker keeps the value at 5px and the count at 6.
    migrate_legacy_setting_defaults(**store, marker);
    EXPECT_EQ((*store)->get_setting(c.key).value(), std::optional<std::string>(c.before));
    EXPECT_EQ(logs.matching("migrated legacy setting default").size(), c.infos);
  }
}

TEST(LegacySettingDefaults, RecordsTheRewriteAndRetriesAfterAFailure) {
  LogCapture logs;
  TempDir dir;
  auto store = open_storage_at(dir.path() / "mewlark.db");
  ASSERT_TRUE(store.has_value());
  const fs::path marker = legacy_settings_marker_path(dir.path());
  ASSERT_TRUE((*store)->set_setting("bar.collapsed_width", "280px").has_value());
  migrate_legacy_setting_defaults(**store, marker);
  // Matches the level, the key and both values, so the log tells what a user's setting was before
  // it was replaced.
  EXPECT_EQ(logs.matching("INFO mewlark_app_lib: migrated legacy setting default "
                          "key=\"bar.collapsed_width\" old_value=\"280px\" new_value=\"200\"")
                .size(),
            1u);

  // The successful pass left its marker, which would stop the next one before the dropped table
  // could matter.
  fs::remove(marker);
  (void)(*store)->with_connection([](storage::Connection& db) { return db.execute_batch("DROP TABLE settings"); });
  migrate_legacy_setting_defaults(**store, marker);
  // Sixteen warnings from one call mean that a failed read does not end the pass. The number has
  // to follow the reads that one pass makes.
  EXPECT_EQ(logs.matching("WARN mewlark_app_lib: failed to read setting for migration "
                          "error=sqlite error: no such table: settings key=")
                .size(),
            16u);
  EXPECT_FALSE(fs::exists(marker));  // tried again at the next start
}

// prepare_local_store takes no paths. It finds both the old and the own folder below LOCALAPPDATA,
// which is pointed at the temporary folder here.
class PrepareLocalStoreTest : public ::testing::Test {
 protected:
  PrepareLocalStoreTest() : env_{{"LOCALAPPDATA", dir_.path().string()}}, scoped_(env_) {}
  fs::path own() const { return dir_.path() / "Mewlark"; }
  // Members are initialised in the order of declaration: env_ needs the path of dir_, and scoped_
  // needs env_. Destruction runs the other way, so the environment override ends before the values
  // behind it are gone.
  TempDir dir_;
  FakeEnv env_;
  ScopedEnv scoped_;
  LogCapture logs_;
};

TEST_F(PrepareLocalStoreTest, MigratesOpensRewritesAndLoadsGrants) {
  make_legacy_db(dir_.path() / "Tindrel" / "data" / "tindrel.db");
  LocalStore first = prepare_local_store();
  ASSERT_NE(first.storage, nullptr);
  EXPECT_EQ(first.always_allow_tools, std::set<std::string>{"Bash"});
  // The copied database held 13px, so 11px shows that the rewrites run after the copy and on the
  // copied data.
  EXPECT_EQ(first.storage->get_setting("panel.font_size").value(), std::optional<std::string>("11px"));
  // The database is the sole item in the old folder, hence one copied path.
  EXPECT_EQ(logs_.matching("migrated legacy Tindrel local data into Mewlark namespace copied_paths=1").size(), 1u);
  EXPECT_EQ(logs_.matching("INFO mewlark_app_lib: SQLite store opened grants=1").size(), 1u);

  // The next start finds everything in place: no copy, no rewrite.
  ASSERT_TRUE(first.storage->set_setting("panel.font_size", "13px").has_value());
  // Releases the store so that the second start opens the file anew, as a new process would.
  first.storage.reset();
  LocalStore second = prepare_local_store();
  ASSERT_NE(second.storage, nullptr);
  EXPECT_EQ(second.storage->get_setting("panel.font_size").value(), std::optional<std::string>("13px"));
  // The capture spans both starts: the copy message stays at one, while the opening message
  // reaches two.
  EXPECT_EQ(logs_.matching("migrated legacy Tindrel local data").size(), 1u);
  EXPECT_EQ(logs_.matching("SQLite store opened grants=1").size(), 2u);
}

TEST_F(PrepareLocalStoreTest, GoesOnWithoutAStoreWhenTheFileIsUnusable) {
  const std::string junk(2048, 'j');
  write(own() / "data" / "mewlark.db", junk);
  LocalStore local = prepare_local_store();
  // A null store is a regular result that callers must handle; the start itself does not fail.
  EXPECT_EQ(local.storage, nullptr);
  EXPECT_TRUE(local.always_allow_tools.empty());
  EXPECT_EQ(logs_.matching("WARN mewlark_app_lib: could not open SQLite store; running in-memory only "
                           "error=sqlite error: file is not a database")
                .size(),
            1u);
  EXPECT_TRUE(logs_.matching("SQLite store opened").empty());
  EXPECT_TRUE(logs_.matching("migrated legacy setting default").empty());
  // The unusable file keeps its bytes; it is not replaced by a fresh database.
  EXPECT_EQ(content(own() / "data" / "mewlark.db"), junk);

  fs::remove(own() / "data" / "mewlark.db");
  // A folder under the database's name makes opening fail, whereas the junk file failed because of
  // its content. Both end without a store.
  fs::create_directories(own() / "data" / "mewlark.db");
  EXPECT_EQ(prepare_local_store().storage, nullptr);
  EXPECT_EQ(logs_.matching("error=sqlite error: unable to open database file").size(), 1u);
}

TEST_F(PrepareLocalStoreTest, UnreadableGrantsStartWithNone) {
  {
    // The inner block closes this store before the start under test. The table still exists by
    // name but has the single column x, so loading the grants fails although opening works.
    auto store = open_storage_at(own() / "data" / "mewlark.db");
    ASSERT_TRUE(store.has_value());
    (void)(*store)->with_connection(
        [](storage::Connection& db) { return db.execute_batch("DROP TABLE permission_grants;"
                                                              "CREATE TABLE permission_grants (x);"); });
  }
  LocalStore local = prepare_local_store();
  // Unlike an unusable file, unreadable grants do not cost the store: it stays open, with no tool
  // allowed in advance.
  ASSERT_NE(local.storage, nullptr);
  EXPECT_TRUE(local.always_allow_tools.empty());
  EXPECT_EQ(logs_.matching("WARN mewlark_app_lib: failed to load grants from SQLite error=sqlite error: ").size(), 1u);
  EXPECT_EQ(logs_.matching("SQLite store opened grants=0").size(), 1u);
}

}  // namespace
}  // namespace mewlark
