#include "mewlark/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "mewlark/base/clock.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/paths.h"

namespace mewlark {

namespace fs = std::filesystem;

const std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    agent TEXT NOT NULL,
    title TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    exit_code INTEGER,
    summary TEXT
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    occurred_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_id, occurred_at);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS permission_grants (
    session_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    target_pattern TEXT NOT NULL DEFAULT '*',
    granted_until INTEGER,
    granted_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, tool, target_pattern)
);
)sql";

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::unexpected<StorageError> sqlite_failure(const storage::SqliteError& e) {
  return std::unexpected(StorageError::sqlite(e));
}

}  // namespace

std::string StorageError::text() const {
  return (kind == Kind::Io ? "io error: " : "sqlite error: ") + cause;
}

fs::path database_path() { return app_data_dir() / "data" / "mewlark.db"; }

std::expected<std::shared_ptr<Storage>, StorageError> open_storage() {
  const fs::path path = database_path();
  // Our folder and its data folder are the user's alone, also when they exist open to others.
  if (auto made = create_private_directories(path.parent_path(), app_data_dir()); !made)
    return std::unexpected(StorageError::io(made.error()));
  return open_storage_at(path);
}

namespace {

// The database holds what agents did and which tools are allowed: it is readable by its owner
// alone. A new file is made that way before SQLite writes to it (its journals take the same
// mode); an existing one that other users can read is closed to them.
void keep_database_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

std::expected<std::shared_ptr<Storage>, StorageError> open_storage_at(const fs::path& db_path) {
  std::error_code ec;
  // An absolute path never reads as a "file:" URI, whatever the data folder variables hold.
  fs::path path = fs::absolute(db_path, ec);
  if (ec) return std::unexpected(StorageError::io(os_error_text(ec.value())));
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(StorageError::io(os_error_text(ec.value())));
  }
  keep_database_private(path);
  auto connection = storage::Connection::open(path);
  if (!connection) return sqlite_failure(connection.error());
  if (auto r = connection->set_busy_timeout_ms(kBusyTimeoutMs); !r) return sqlite_failure(r.error());
  // On failure the connection closes as it goes out of scope; the file is left as it was.
  if (auto r = connection->execute_batch(kSchemaBatch); !r) return sqlite_failure(r.error());
  return std::make_shared<Storage>(std::move(*connection));
}

std::expected<std::optional<std::string>, StorageError> Storage::get_setting(std::string_view key) {
  return with_connection(
      [&](storage::Connection& db) -> std::expected<std::optional<std::string>, StorageError> {
        auto stmt = db.prepare("SELECT value FROM settings WHERE key = ?1");
        if (!stmt) return sqlite_failure(stmt.error());
        if (auto r = stmt->bind_text(1, key); !r) return sqlite_failure(r.error());
        auto step = stmt->step();
        if (!step) return sqlite_failure(step.error());
        if (*step == storage::Step::Done) return std::optional<std::string>{};
        return std::optional<std::string>{stmt->column_text(0)};
      });
}

std::expected<void, StorageError> Storage::set_setting(std::string_view key,
                                                       std::string_view value) {
  return with_connection([&](storage::Connection& db) -> std::expected<void, StorageError> {
    auto stmt = db.prepare(
        "INSERT INTO settings (key, value)\n"
        "VALUES (?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return sqlite_failure(stmt.error());
    if (auto r = stmt->bind_text(1, key); !r) return sqlite_failure(r.error());
    if (auto r = stmt->bind_text(2, value); !r) return sqlite_failure(r.error());
    if (auto r = stmt->run(); !r) return sqlite_failure(r.error());
    return {};
  });
}

std::expected<std::set<std::string>, StorageError> load_always_allow_tools(Storage& store) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const int64_t now = std::max<int64_t>(0, now_unix_ms());
  auto rows = store.with_connection([&](storage::Connection& db) -> std::expected<Rows, StorageError> {
    auto stmt = db.prepare(
        "SELECT session_id, tool FROM permission_grants\n"
        "WHERE target_pattern = '*'\n"
        "AND (granted_until IS NULL OR granted_until > ?1)");
    if (!stmt) return sqlite_failure(stmt.error());
    if (auto r = stmt->bind_i64(1, now); !r) return sqlite_failure(r.error());
    Rows out;
    for (;;) {
      auto step = stmt->step();
      if (!step) return sqlite_failure(step.error());
      if (*step == storage::Step::Done) break;
      out.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
    return out;
  });
  if (!rows) return std::unexpected(rows.error());
  // Grants are global: the granting session does not limit where the tool is allowed.
  std::set<std::string> tools;
  for (auto& row : *rows) tools.insert(std::move(row.second));
  return tools;
}

}  // namespace mewlark
