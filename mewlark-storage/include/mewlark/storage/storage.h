#pragma once
// The application's local store: one SQLite file under <LocalAppData>/Mewlark/data holding the
// settings and the always-allow grants. One connection behind one blocking lock; every
// operation holds the lock for exactly one statement.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "mewlark/storage/sqlite.h"

namespace mewlark {

// A file-system failure (creating the data folder) or an SQLite failure, with its cause.
struct StorageError {
  enum class Kind { Io, Sqlite };
  Kind kind = Kind::Sqlite;
  std::string cause;

  static StorageError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static StorageError sqlite(std::string cause) { return {Kind::Sqlite, std::move(cause)}; }
  static StorageError sqlite(const storage::SqliteError& e) { return {Kind::Sqlite, e.message}; }
  // "io error: <cause>" or "sqlite error: <cause>".
  std::string text() const;
};

// The five schema statements, run as one batch at every open; each creates its object only
// when it is missing.
extern const std::string_view kSchemaBatch;

class Storage {
 public:
  explicit Storage(storage::Connection connection) : connection_(std::move(connection)) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The stored value, or nullopt when the key was never written.
  std::expected<std::optional<std::string>, StorageError> get_setting(std::string_view key);
  // Inserts the key, or replaces the value of an existing key. No validation here.
  std::expected<void, StorageError> set_setting(std::string_view key, std::string_view value);

  // Runs `fn` with the connection while holding the lock. For one statement or query only;
  // `fn` must not wait for anything else.
  template <class F>
  auto with_connection(F&& fn) -> std::invoke_result_t<F, storage::Connection&> {
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(fn), connection_);
  }

 private:
  std::mutex mutex_;
  storage::Connection connection_;
};

// <LocalAppData>/Mewlark/data/mewlark.db
std::filesystem::path database_path();

// Opens the store at database_path(): creates its folder, opens the file, sets the 5000 ms
// busy time-out and runs the schema batch.
std::expected<std::shared_ptr<Storage>, StorageError> open_storage();
// The same at a given database file (tests, tools).
std::expected<std::shared_ptr<Storage>, StorageError> open_storage_at(
    const std::filesystem::path& db_path);

// The tool names of every unexpired grant with the pattern '*', whatever session granted them.
std::expected<std::set<std::string>, StorageError> load_always_allow_tools(Storage& store);

}  // namespace mewlark
