#pragma once
// A thin RAII layer over the SQLite C library: one connection, prepared statements with
// numbered parameters, errors as values carrying SQLite's own message. No locking here; the
// owner (Storage) serialises all use of a connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mewlark::storage {

// One failed SQLite call: the primary or extended result code and the library's text.
struct SqliteError {
  int code = 0;
  std::string message;
};

class Statement;

class Connection {
 public:
  // Opens read-write, creating the file, accepting URI names, without the library's own
  // mutex (the caller serialises), with extended result codes.
  static std::expected<Connection, SqliteError> open(const std::filesystem::path& path);
  // Opens an existing database read-only (the source of a backup).
  static std::expected<Connection, SqliteError> open_read_only(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<void, SqliteError> set_busy_timeout_ms(int ms);
  // Runs a script of several statements, one after another; stops at the first failure.
  std::expected<void, SqliteError> execute_batch(std::string_view sql);
  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Copies the whole of `source` into this database with SQLite's online backup, so a
  // database that another process has open is read consistently.
  std::expected<void, SqliteError> restore_from(Connection& source);

  sqlite3* raw() const { return db_; }
  // Takes ownership of an open handle.
  static Connection adopt(sqlite3* db);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqliteError last_error(int code) const;
  sqlite3* db_ = nullptr;
};

enum class Step { Row, Done };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  std::expected<void, SqliteError> bind_i64(int index, int64_t value);
  std::expected<Step, SqliteError> step();
  // Runs the statement to its end, ignoring rows.
  std::expected<void, SqliteError> run();

  // Columns of the current row, numbered from 0.
  std::string column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int code) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace mewlark::storage
