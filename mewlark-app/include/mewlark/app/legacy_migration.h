#pragma once
// Carrying over the earlier product's (Tindrel's) local data and rewriting settings that still
// hold an earlier default. Neither step deletes or overwrites anything the application has.

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "mewlark/storage/storage.h"

namespace mewlark {

using CopiedList = std::vector<std::filesystem::path>;

// Copies the legacy items (database, config.toml, runtime/usage.json, the identity folder) from
// `legacy_root` into `own_root` wherever the target is missing. Returns the targets created; the
// first failure stops the remaining items (targets copied before it stay).
std::expected<CopiedList, StorageError> migrate_legacy_data(const std::filesystem::path& legacy_root,
                                                            const std::filesystem::path& own_root);
// The same from <LocalAppData>/Tindrel into <LocalAppData>/Mewlark.
std::expected<CopiedList, StorageError> migrate_legacy_data();

// Copies a regular file (links followed) when nothing is at the target yet.
std::expected<void, StorageError> copy_file_if_missing(const std::filesystem::path& source,
                                                       const std::filesystem::path& target,
                                                       CopiedList& copied);
// Copies an SQLite database when nothing is at the target yet, through SQLite's online backup so
// that a database in use is copied consistently. The copy is built beside the target and
// renamed into place, so a failed copy leaves no target behind.
std::expected<void, StorageError> copy_database_if_missing(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           CopiedList& copied);
// Copies a folder tree, skipping symbolic links and anything that is not a folder or a regular
// file; files already present at the target are left alone.
std::expected<void, StorageError> copy_dir_if_missing(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

struct LegacySettingDefault {
  std::string_view key;
  std::string_view old_value;
  std::string_view new_value;
};
// Applied in order; rows of one key act on the value earlier rows left.
extern const std::array<LegacySettingDefault, 16> kLegacySettingDefaults;

// <LocalAppData>/Mewlark/data/legacy-settings-migrated: present once the rewrites have run.
std::filesystem::path legacy_settings_marker_path(const std::filesystem::path& own_root);

// Rewrites settings that hold an earlier default, once: when `marker` exists nothing is read or
// written; after a pass in which every row succeeded the marker is created.
void migrate_legacy_setting_defaults(Storage& store, const std::filesystem::path& marker);

// Start-up steps around the store, with their log records: the legacy data copy, opening the
// store (going on without it), the one-time setting rewrites and loading the always-allow tools.
struct LocalStore {
  std::shared_ptr<Storage> storage;  // null when the store could not be opened
  std::set<std::string> always_allow_tools;
};
LocalStore prepare_local_store();

}  // namespace mewlark
