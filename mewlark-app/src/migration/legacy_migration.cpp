/*
 * Brings data from an earlier application folder into the current one at start-up and opens the
 * local store. prepare_local_store drives it: files are copied first, then the database is opened,
 * old setting defaults are rewritten and the tool grants loaded. Copies leave an existing target
 * alone, so running them again is harmless and picks up what an earlier failure left out. A marker
 * file records that the rewrites are done. Failures are logged and start-up goes on, without a
 * store if it cannot be opened.
 */
#include "mewlark/app/legacy_migration.h"

#include <system_error>

#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/storage/sqlite.h"

namespace mewlark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "mewlark_app_lib";

std::unexpected<StorageError> io_failure(const std::error_code& ec) {
  return std::unexpected(StorageError::io(os_error_text(ec.value())));
}

// Anything at the path: a file, a folder, or a link that resolves. Errors count as nothing.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Follows links, so a link to a regular file counts; an error reads as false.
bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

bool is_folder_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// Folders that already exist are not an error.
std::expected<void, StorageError> create_parent(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return io_failure(ec);
  return {};
}

// Used for leftovers and clean-up. A missing path or a failed delete is ignored, so it does not
// hide the error being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Both connections are closed when this returns.
std::expected<void, storage::SqliteError> backup_database(const fs::path& source,
                                                          const fs::path& target) {
  auto from = storage::Connection::open_read_only(source);
  if (!from) return std::unexpected(from.error());
  auto to = storage::Connection::open(target);
  if (!to) return std::unexpected(to.error());
  return to->restore_from(*from);
}

}  // namespace

// Rows are applied from top to bottom, each seeing what the rows before it wrote, so their order
// matters. A font size of 13px goes 12px, 9px, 11px, 18px, 13px and ends at 11px; 5px ends there
// too, by way of 7px and 9px. A second run over 11px goes 18px, 13px and back to 11px.
const std::array<LegacySettingDefault, 16> kLegacySettingDefaults = {{
    {"panel.font_size", "13px", "12px"},
    {"panel.font_size", "12px", "9px"},
    {"panel.font_size", "5px", "7px"},
    {"panel.font_size", "7px", "9px"},
    {"panel.font_size", "9px", "11px"},
    {"panel.font_size", "11px", "18px"},
    {"panel.font_size", "18px", "13px"},
    {"panel.font_size", "13px", "11px"},
    {"panel.card_height", "90px", "78px"},
    {"panel.card_height", "78px", "72px"},
    {"panel.max_height", "620px", "420px"},
    {"panel.max_width", "620px", "560px"},
    {"bar.collapsed_width", "280", "200"},
    {"bar.collapsed_width", "280px", "200"},
    {"bar.collapsed_height", "28", "30"},
    {"bar.collapsed_height", "28px", "30"},
}};

// A missing source and an existing target both count as success, with nothing added to `copied`.
std::expected<void, StorageError> copy_file_if_missing(const fs::path& source, const fs::path& target,
                                                       CopiedList& copied) {
  if (!is_regular_file_following_links(source) || something_at(target)) return {};
  if (auto r = create_parent(target); !r) return r;
  std::error_code ec;
  // With copy_options::none a target that appeared since the check gives an error instead of being
  // overwritten.
  fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec) return io_failure(ec);
  copied.push_back(target);
  return {};
}

// Fills a temporary file next to the target and renames it, so a copy that breaks off never stands
// under the real name, where the next start would take it for a finished database.
std::expected<void, StorageError> copy_database_if_missing(const fs::path& source,
                                                           const fs::path& target,
                                                           CopiedList& copied) {
  if (!is_regular_file_following_links(source) || something_at(target)) return {};
  if (auto r = create_parent(target); !r) return r;
  fs::path partial = target;
  // Appends to the file name: mewlark.db becomes mewlark.db.migrating in the same folder, which
  // keeps the rename within one file system.
  partial += ".migrating";
  // An earlier run that was cut short may have left this file behind.
  remove_quietly(partial);
  if (auto r = backup_database(source, partial); !r) {
    remove_quietly(partial);
    return std::unexpected(StorageError::sqlite(r.error()));
  }
  std::error_code ec;
  // Checked again because a rename can replace an existing file without an error.
  if (something_at(target)) {  // appeared meanwhile: keep what is there
    remove_quietly(partial);
    return {};
  }
  fs::rename(partial, target, ec);
  if (ec) {
    remove_quietly(partial);
    return io_failure(ec);
  }
  copied.push_back(target);
  return {};
}

// Copies a folder tree, keeping files that already exist in the target. On failure it leaves what
// it has copied so far, and the caller clears that away.
std::expected<void, StorageError> copy_dir_if_missing(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io_failure(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return io_failure(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_failure(ec);
    const fs::directory_entry& entry = *it;
    // The status of the entry itself, not of what a link points to, so the walk cannot leave the
    // source tree through a link.
    fs::file_status own = entry.symlink_status(ec);
    if (ec) return io_failure(ec);
    const fs::path to = target / entry.path().filename();
    if (fs::is_directory(own)) {
      if (auto r = copy_dir_if_missing(entry.path(), to); !r) return r;
    } else if (fs::is_regular_file(own)) {
      // Links are skipped above (symlink_status); pipes, sockets and devices are not data to
      // carry over, and reading a pipe would block start-up.
      if (something_at(to)) continue;
      fs::copy_file(entry.path(), to, fs::copy_options::none, ec);
      if (ec) return io_failure(ec);
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this one, a half-read folder would pass as complete.
  if (ec) return io_failure(ec);
  return {};
}

// One place for the path, since one step removes the marker and another tests and writes it.
fs::path legacy_settings_marker_path(const fs::path& own_root) {
  return own_root / "data" / "legacy-settings-migrated";
}

// Copies the database, the config, the usage file and the identity folder, in that order, and
// stops at the first failure. Items already copied stay, and the next run skips them because their
// targets exist. No old folder gives an empty list, not an error.
std::expected<CopiedList, StorageError> migrate_legacy_data(const fs::path& legacy_root,
                                                            const fs::path& own_root) {
  CopiedList copied;
  if (!something_at(legacy_root)) return copied;
  const size_t before_db = copied.size();
  if (auto r = copy_database_if_missing(legacy_root / "data" / "tindrel.db",
                                        own_root / "data" / "mewlark.db", copied);
      !r)
    return std::unexpected(r.error());
  if (copied.size() > before_db) {
    // A database that arrives now still holds the earlier defaults: let the rewrites run on it.
    remove_quietly(legacy_settings_marker_path(own_root));
  }
  if (auto r = copy_file_if_missing(legacy_root / "config.toml", own_root / "config.toml", copied); !r)
    return std::unexpected(r.error());
  if (auto r = copy_file_if_missing(legacy_root / "runtime" / "usage.json",
                                    own_root / "runtime" / "usage.json", copied);
      !r)
    return std::unexpected(r.error());

  const fs::path identity_source = legacy_root / "identity";
  const fs::path identity_target = own_root / "identity";
  std::error_code ec;
  // Looks at the path itself, so even a link that leads nowhere counts as present and is left
  // alone.
  bool target_present = fs::exists(fs::symlink_status(identity_target, ec));
  if (is_folder_following_links(identity_source) && !target_present) {
    // Built under a temporary name and renamed into place: a failed copy leaves no target, so
    // the next start tries again instead of finding a half-filled folder and skipping it.
    const fs::path staging = own_root / ".identity.migrating";
    // Files left from an earlier attempt would otherwise be kept by copy_dir_if_missing and mixed
    // into the new copy.
    remove_quietly(staging);
    if (auto r = copy_dir_if_missing(identity_source, staging); !r) {
      remove_quietly(staging);
      return std::unexpected(r.error());
    }
    fs::rename(staging, identity_target, ec);
    if (ec) {
      remove_quietly(staging);
      return io_failure(ec);
    }
    copied.push_back(identity_target);
  }
  return copied;
}

std::expected<CopiedList, StorageError> migrate_legacy_data() {
  return migrate_legacy_data(legacy_app_data_dir(), app_data_dir());
}

// Rewrites a setting only while it still equals an old default; other values and unset settings
// stay as they are. A failed row does not stop the rest, but it keeps the marker from being
// written.
void migrate_legacy_setting_defaults(Storage& store, const fs::path& marker) {
  if (something_at(marker)) return;
  bool all_done = true;
  for (const LegacySettingDefault& row : kLegacySettingDefaults) {
    // Read again for every row, because several rows share a key and build on each other's result.
    auto current = store.get_setting(row.key);
    if (!current) {
      all_done = false;
      MK_WARN(kLogTarget, "failed to read setting for migration",
              log::display("error", current.error().text()), log::text("key", row.key));
      continue;
    }
    if (!*current || **current != row.old_value) continue;
    if (auto written = store.set_setting(row.key, row.new_value); written) {
      MK_INFO(kLogTarget, "migrated legacy setting default", log::text("key", row.key),
              log::text("old_value", row.old_value), log::text("new_value", row.new_value));
    } else {
      all_done = false;
      MK_WARN(kLogTarget, "failed to migrate legacy setting default",
              log::display("error", written.error().text()), log::text("key", row.key),
              log::text("old_value", row.old_value), log::text("new_value", row.new_value));
    }
  }
  if (!all_done) return;  // retried at the next start
  // The marker is empty, as only its presence is tested. If it cannot be written, the rewrites run
  // again at the next start.
  if (auto r = write_file_atomic(marker, ""); !r)
    MK_WARN(kLogTarget, "failed to record legacy setting migration", log::display("error", r.error()));
}

LocalStore prepare_local_store() {
  // Must run before the store is opened: once a database exists at the new path, the old one is no
  // longer copied.
  auto migrated = migrate_legacy_data();
  if (!migrated) {
    MK_WARN(kLogTarget, "legacy local data migration failed",
            log::display("error", migrated.error().text()));
  } else if (!migrated->empty()) {
    MK_INFO(kLogTarget, "migrated legacy Tindrel local data into Mewlark namespace",
            log::number("copied_paths", migrated->size()));
  }

  LocalStore out;
  auto opened = open_storage();
  if (!opened) {
    MK_WARN(kLogTarget, "could not open SQLite store; running in-memory only",
            log::display("error", opened.error().text()));
    // The storage member is left unset here and the grants stay empty.
    return out;
  }
  out.storage = std::move(*opened);
  migrate_legacy_setting_defaults(*out.storage, legacy_settings_marker_path(app_data_dir()));
  // If the grants cannot be read, the store is still returned, with an empty list, and the count
  // logged below is that of the list.
  if (auto tools = load_always_allow_tools(*out.storage); tools) {
    out.always_allow_tools = std::move(*tools);
  } else {
    MK_WARN(kLogTarget, "failed to load grants from SQLite", log::display("error", tools.error().text()));
  }
  MK_INFO(kLogTarget, "SQLite store opened", log::number("grants", out.always_allow_tools.size()));
  return out;
}

}  // namespace mewlark
