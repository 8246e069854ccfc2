/*
 * Exercises the store against SQLite files in temporary folders: opening and reopening, file
 * modes, failed opens, settings and wildcard grants. Most checks go through Storage and its free
 * functions; with_connection serves where a test needs SQL that they do not offer. Fakes installed
 * for a scope fix the environment and the clock, so the database path and the expiry limit are
 * known. Reopening tests let the first store go out of scope beforehand, so what they read back
 * comes from the file.
 */
#include "mewlark/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>

#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/clock_fake.h"
#include "mewlark/base/env_fake.h"
#include "temp_dir.h"

namespace mewlark {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// name -> sql of every schema object, as SQLite keeps it.
std::map<std::string, std::string> schema_of(Storage& store) {
  return store.with_connection([](storage::Connection& db) {
    std::map<std::string, std::string> out;
    // An underscore in LIKE matches any character, so it is escaped to mean itself. The filter
    // drops SQLite's own objects, such as sqlite_sequence for the AUTOINCREMENT column and the
    // automatic indexes behind the TEXT primary keys.
    auto stmt = db.prepare("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    // An error counts as Done, so a failed query ends the loop with the rows read so far instead
    // of looping forever.
    while (stmt && stmt->step().value_or(storage::Step::Done) == storage::Step::Row)
      out[stmt->column_text(0)] = stmt->column_text(1);
    return out;
  });
}

// ASSERT_TRUE needs a function returning void and leaves only this helper: after a failure the
// calling test is marked failed but carries on.
void exec(Storage& store, std::string_view sql) {
  auto r = store.with_connection([&](storage::Connection& db) { return db.execute_batch(sql); });
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

TEST(StorageOpen, CreatesTheSchemaOnceAndKeepsDataAcrossOpens) {
  TempDir dir;
  FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
  ScopedEnv scoped(env);
  // Checked before anything is opened, so that a wrong path stops the test before it can touch a
  // store outside the temporary folder.
  ASSERT_EQ(database_path(), dir.path() / "Mewlark" / "data" / "mewlark.db");

  std::map<std::string, std::string> first_schema;
  {
    auto store = open_storage();
    ASSERT_TRUE(store.has_value()) << store.error().text();
    first_schema = schema_of(**store);
    std::vector<std::string> names;
    for (auto& [name, sql] : first_schema) names.push_back(name);
    // The map iterates in name order, so the expected list is alphabetical, not in the order of
    // the schema batch.
    EXPECT_EQ(names, (std::vector<std::string>{"events", "idx_events_session", "permission_grants",
                                               "sessions", "settings"}));
    EXPECT_NE(first_schema["permission_grants"].find("target_pattern TEXT NOT NULL DEFAULT '*'"),
              std::string::npos);
    ASSERT_TRUE((*store)->set_setting("panel.max_width", "600").has_value());
    // Leaves out target_pattern and granted_until, so the defaults apply: pattern '*' and NULL,
    // meaning no expiry. That is why Bash is loaded after the reopen.
    exec(**store, "INSERT INTO permission_grants (session_id, tool, granted_at) VALUES ('*', 'Bash', 1)");
  }
  auto again = open_storage();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The batch ran again on this open; equal schema texts show that IF NOT EXISTS left the existing
  // objects alone.
  EXPECT_EQ(schema_of(**again), first_schema);
  EXPECT_EQ((*again)->get_setting("panel.max_width").value(), std::optional<std::string>("600"));
  EXPECT_EQ(load_always_allow_tools(**again).value(), std::set<std::string>{"Bash"});
  // The busy time-out belongs to a connection and is not stored in the file, so this shows that a
  // reopen sets it too.
  auto timeout = (*again)->with_connection([](storage::Connection& db) {
    auto stmt = db.prepare("PRAGMA busy_timeout");
    (void)stmt->step();
    return std::stoll(stmt->column_text(0));
  });
  EXPECT_EQ(timeout, 5000);
}

// Masks off the file type, so a regular file with mode 0100600 gives 0600. A path that cannot be
// read gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StorageOpen, DataIsTheOwnersAlone) {
  TempDir dir;
  FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
  ScopedEnv scoped(env);
  const fs::path ours = dir.path() / "Mewlark";
  ::chmod(dir.path().c_str(), 0755);
  {  // a fresh install
    auto store = open_storage();
    ASSERT_TRUE(store.has_value()) << store.error().text();
    ASSERT_TRUE((*store)->set_setting("k", "v").has_value());
  }
  for (const fs::path& folder : {ours, ours / "data"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(database_path()), 0600u);

  // What was left open to every user is closed, and the data is kept.
  for (const fs::path& folder : {ours, ours / "data"}) ::chmod(folder.c_str(), 0755);
  ::chmod(database_path().c_str(), 0644);
  // The database exists now, so its exclusive creation fails and the existing mode is narrowed
  // instead: 0644 & 0700 is 0600.
  auto again = open_storage();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ((*again)->get_setting("k").value(), std::optional<std::string>("v"));
  for (const fs::path& folder : {ours, ours / "data"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(database_path()), 0600u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // the folder above ours is the user's business
}

TEST(StorageOpen, BadTargetsFailWithTheirKindAndLeaveFilesAlone) {
  TempDir dir;
  // A folder where the database file should be.
  fs::create_directories(dir.path() / "folder.db");
  // The step that narrows modes skips anything but regular files, so the failure comes from
  // SQLite's own open.
  auto as_folder = open_storage_at(dir.path() / "folder.db");
  ASSERT_FALSE(as_folder.has_value());
  EXPECT_EQ(as_folder.error().text(), "sqlite error: unable to open database file");

  // A file that is not a database: the schema batch fails and the bytes stay as they were.
  const std::string junk(4096, 'x');
  ASSERT_TRUE(write_file_atomic(dir.path() / "junk.db", junk).has_value());
  // SQLite does not read the header until a statement needs it, so opening succeeds and the first
  // schema statement reports the error.
  auto not_db = open_storage_at(dir.path() / "junk.db");
  ASSERT_FALSE(not_db.has_value());
  EXPECT_EQ(not_db.error().text(), "sqlite error: file is not a database");
  EXPECT_EQ(read_file(dir.path() / "junk.db").value(), junk);

  // The data folder cannot be created because a file stands in its way.
  ASSERT_TRUE(write_file_atomic(dir.path() / "blocker", "").has_value());
  // Creating the parent folders fails before SQLite is reached, which makes the kind Io rather
  // than Sqlite.
  auto no_folder = open_storage_at(dir.path() / "blocker" / "data" / "mewlark.db");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, StorageError::Kind::Io);
  EXPECT_TRUE(no_folder.error().text().starts_with("io error: ")) << no_folder.error().text();

  // A path that is not valid Unicode.
  auto bad_name = open_storage_at(dir.path() / std::string("bad\xff.db"));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_TRUE(bad_name.error().text().starts_with("sqlite error: ")) << bad_name.error().text();
}

TEST(StorageSettings, MissingEmptyAndReplacedValues) {
  TempDir dir;
  auto store = open_storage_at(dir.path() / "s.db");
  ASSERT_TRUE(store.has_value());
  Storage& s = **store;
  // A key never written gives nullopt, while a stored empty string below gives a value; callers
  // can tell the two apart.
  EXPECT_EQ(s.get_setting("never.written").value(), std::nullopt);
  ASSERT_TRUE(s.set_setting("empty.value", "").has_value());
  EXPECT_EQ(s.get_setting("empty.value").value(), std::optional<std::string>(""));
  ASSERT_TRUE(s.set_setting("k", "one").has_value());
  ASSERT_TRUE(s.set_setting("k", "two").has_value());
  EXPECT_EQ(s.get_setting("k").value(), std::optional<std::string>("two"));
  // Counting the rows shows that the second write replaced the value in place rather than adding a
  // row.
  auto rows = s.with_connection([](storage::Connection& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM settings WHERE key = 'k'");
    (void)stmt->step();
    return std::stoll(stmt->column_text(0));
  });
  EXPECT_EQ(rows, 1);
  // Keys and values are bound, never spliced into the statement.
  ASSERT_TRUE(s.set_setting("q'); DROP TABLE settings; --", "v'").has_value());
  EXPECT_EQ(s.get_setting("q'); DROP TABLE settings; --").value(), std::optional<std::string>("v'"));
}

TEST(StorageGrants, LoadsUnexpiredWildcardGrantsOnceByTool) {
  TempDir dir;
  // Fixes the current time at 10,000 ms, the limit around which the expiry times below are placed.
  FakeClock clock(10'000);
  ScopedClock scoped(clock);
  auto store = open_storage_at(dir.path() / "g.db");
  ASSERT_TRUE(store.has_value());
  struct Row {
    const char* session;
    const char* tool;
    const char* pattern;
    std::optional<int64_t> until;
  };
  const Row rows[] = {
      {"*", "Bash", "*", std::nullopt},           // no expiry: loaded
      {"s1", "Edit", "*", std::nullopt},          // any session: loaded
      {"s2", "Edit", "*", std::nullopt},          // same tool again: one name
      {"s1", "Write", "src/*", std::nullopt},     // narrower pattern: never loaded
      {"s1", "Read", "*", 9'999},                 // expired: not loaded
      {"s1", "Grep", "*", 10'000},                // expires now: not loaded
      {"s1", "Glob", "*", 10'001},                // still valid: loaded
  };
  for (const Row& row : rows) {
    // Storage has no method for writing grants, so the rows are inserted with a statement of their
    // own.
    auto r = (*store)->with_connection([&](storage::Connection& db) -> std::expected<void, storage::SqliteError> {
      auto stmt = db.prepare(
          "INSERT INTO permission_grants (session_id, tool, target_pattern, granted_until, granted_at)"
          " VALUES (?1, ?2, ?3, ?4, 1)");
      if (!stmt) return std::unexpected(stmt.error());
      (void)stmt->bind_text(1, row.session);
      (void)stmt->bind_text(2, row.tool);
      (void)stmt->bind_text(3, row.pattern);
      // A parameter left unbound is NULL: a grant without an end.
      if (row.until) (void)stmt->bind_i64(4, *row.until);
      return stmt->run();
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // The query keeps granted_until > 10,000, so 9,999 and 10,000 drop out and 10,001 stays. The two
  // Edit rows come from different sessions and collapse into one name in the set.
  EXPECT_EQ(load_always_allow_tools(**store).value(),
            (std::set<std::string>{"Bash", "Edit", "Glob"}));

  // With the table gone, prepare already fails, and the loader must return SQLite's message rather
  // than an empty set, which would read as no grants.
  exec(**store, "DROP TABLE permission_grants");
  auto broken = load_always_allow_tools(**store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "sqlite error: no such table: permission_grants");
}

}  // namespace
}  // namespace mewlark
