/*
 * Turns SQLite's C handles into owning objects and its result codes into returned errors. Both
 * ways of opening go through one helper that checks the path, opens the handle and passes it to a
 * Connection, whose prepare then hands out Statements. A Statement owns its compiled statement but
 * only borrows the connection handle, so it must be gone before the Connection closes:
 * sqlite3_close refuses while unfinalized statements remain. Error texts are read from the
 * connection, so they must be fetched before another call on it replaces them.
 */
#include "mewlark/storage/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "mewlark/base/text.h"

namespace mewlark::storage {

namespace {

SqliteError error_from(sqlite3* db, int code) {
  // The connection's message describes the latest failure; without a connection (or when the
  // message no longer matches) fall back to the generic text of the code.
  if (db && sqlite3_extended_errcode(db) == code) {
    // The text is copied into the result because SQLite owns the buffer and reuses it on later
    // calls.
    if (const char* msg = sqlite3_errmsg(db)) return SqliteError{code, msg};
  }
  return SqliteError{code, sqlite3_errstr(code)};
}

std::expected<Connection, SqliteError> open_with_flags(const std::filesystem::path& path,
                                                       int flags);

}  // namespace

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                   SQLITE_OPEN_NOMUTEX);
}

std::expected<Connection, SqliteError> Connection::open_read_only(
    const std::filesystem::path& path) {
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

namespace {

std::expected<Connection, SqliteError> open_with_flags(const std::filesystem::path& path,
                                                       int flags) {
  const std::string& name = path.native();
  // SQLite takes a NUL-terminated UTF-8 name, so an embedded NUL would cut it short: "a\0b" would
  // open "a".
  if (name.find('\0') != std::string::npos || !is_valid_utf8(name)) {
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN, "database path is not valid Unicode text: " + to_valid_utf8(name)});
  }
#if SQLITE_VERSION_NUMBER >= 3037000
  // With this flag even a failed open returns its extended code, which error_from can match.
  // Otherwise open returns only the low byte, for example 14 for the extended code 526, and the
  // generic text is used.
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so read the error first
    // and close afterwards. Closing a null handle does nothing.
    SqliteError err = error_from(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
#if SQLITE_VERSION_NUMBER < 3037000
  sqlite3_extended_result_codes(db, 1);
#endif
  return Connection::adopt(db);
}

}  // namespace

Connection Connection::adopt(sqlite3* db) { return Connection(db); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

SqliteError Connection::last_error(int code) const { return error_from(db_, code); }

std::expected<void, SqliteError> Connection::set_busy_timeout_ms(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise. Statements that
  // ran before a failure keep their effect unless the script opens its own transaction.
  std::string script(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError err{rc, message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminator. Only the first statement is compiled;
  // anything after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(db_, stmt);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::expected<void, SqliteError> Connection::restore_from(Connection& source) {
  sqlite3_backup* backup = sqlite3_backup_init(db_, "main", source.db_, "main");
  // SQLite records a failed start in the destination connection, hence db_ and not the source.
  if (!backup) return std::unexpected(last_error(sqlite3_extended_errcode(db_)));
  // A page count of -1 copies everything in one step, and success is then SQLITE_DONE, not
  // SQLITE_OK.
  int rc = sqlite3_backup_step(backup, -1);
  // This must run however the step ended, because it releases the backup object.
  int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // A failure on the source side (not a database, I/O) is reported by the source connection.
    sqlite3* reporter = sqlite3_extended_errcode(source.db_) == rc ? source.db_ : db_;
    return std::unexpected(error_from(reporter, rc));
  }
  if (finish != SQLITE_OK) return std::unexpected(last_error(finish));
  return {};
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteError Statement::error(int code) const { return error_from(db_, code); }

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away after this
  // call.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_i64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<Step, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return std::unexpected(error(rc));
}

std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto s = step();
    if (!s) return std::unexpected(s.error());
    if (*s == Step::Done) return {};
  }
}

std::string Statement::column_text(int index) const {
  // Fetch the text before the size: this call may convert the value, and the size must be that of
  // the converted text. The integer 5000 becomes "5000" with size 4. NULL gives an empty string,
  // the same as an empty text.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

}  // namespace mewlark::storage
