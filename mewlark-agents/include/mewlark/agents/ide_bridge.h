#pragma once
// The VS Code / Cursor bridge extension ("mewlark.vscode-bridge") on the IDE's side: where it is
// installed, whether the IDE's extensions.json lists it, whether it answers a status probe, and
// installing and removing it. Host keys are "vscode" and "cursor"; product labels "VS Code" and
// "Cursor". Every operation blocks its caller (probes, IDE command lines); run it off the UI
// thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/base/fs.h"
#include "mewlark/platform/names.h"

namespace mewlark::agents {

struct IdeBridgeStatus {
  bool installed = false;
  bool registered = false;
  bool responding = false;
  bool up_to_date = false;
  bool needs_repair = false;
  bool needs_reload = false;
  bool source_available = false;
  std::optional<std::string> install_path;
  std::optional<std::string> source_path;

  bool operator==(const IdeBridgeStatus&) const = default;
};

// The reply of the status, install and removal commands: compact JSON with the keys installed,
// registered, responding, upToDate, needsRepair, needsReload, sourceAvailable, installPath,
// sourcePath in that order.
std::string ide_bridge_status_json(const IdeBridgeStatus& status);

// Waits of the probe, install and wake.
struct IdeBridgeTimings {
  int64_t probe_deadline_ms = 900;
  int64_t probe_poll_ms = 50;
  int probe_retries = 3;
  int64_t probe_retry_sleep_ms = 250;
  int64_t wake_wait_ms = 1400;
  int64_t wake_poll_ms = 70;
};

// The extension's source folder: beside the program (a build tree lays it
// out as an install does) (<exe dir>/mewlark-vscode-bridge, <exe dir>/../share/mewlark/mewlark-vscode-bridge).
// A folder qualifies when package.json and extension.js are regular files in it.
std::optional<std::filesystem::path> bridge_source_dir();

// What the probe, the install and the removal work with: where the extension's source is and how
// long they wait. The application gives the search beside the program and these waits.
struct IdeBridgeServices {
  std::function<std::optional<std::filesystem::path>()> source_dir = bridge_source_dir;
  IdeBridgeTimings timings;
};

// "mewlark.vscode-bridge", or longer with "-" as its 22nd character.
bool is_bridge_extension_name(std::string_view name);
// Real folders (not links) with a bridge name in the given folders, sorted by name bytes.
std::vector<std::filesystem::path> find_bridge_extension_dirs(const std::vector<std::filesystem::path>& folders);
bool is_bridge_manifest_entry(const nlohmann::json& entry);
// The manifest's entries; empty when it does not exist. `as_read`, when given, receives the bytes
// they were read from (none: no file).
std::expected<std::vector<nlohmann::json>, std::string> read_extensions_manifest(const std::filesystem::path& path,
                                                                                 FileContent* as_read = nullptr);
// Read-edit-write of a manifest the IDE may save at the same moment: `edit` changes the entries
// and says whether it changed anything; they are written back only while the file still holds
// what was read, and read and edited again when it does not (a bounded number of times). The
// errors are those of the read and the write.
std::expected<void, std::string> update_extensions_manifest(
    const std::filesystem::path& path, const std::function<bool(std::vector<nlohmann::json>&)>& edit);
std::vector<nlohmann::json> remove_bridge_manifest_entries(const std::vector<nlohmann::json>& entries);
// Removes bridge keys from <folder>/.obsolete; the number removed.
std::expected<size_t, std::string> clear_obsolete_bridge_markers(const std::filesystem::path& folder);

using platform::TerminalHostKind;

// The IDE's command-line launcher: "code" / "cursor" on PATH, else the per-user install under
// LOCALAPPDATA; none for a host other than VS Code and Cursor.
std::optional<std::filesystem::path> find_ide_cli(TerminalHostKind host);

// Never fails; problems lower the flags.
IdeBridgeStatus probe_ide_bridge(TerminalHostKind host, const IdeBridgeServices& services);
IdeBridgeStatus probe_after_install(TerminalHostKind host, const IdeBridgeServices& services);

// Keeps only ASCII letters, digits, "-", "." and "_".
std::string sanitize_version(std::string_view text);
// The sanitised version ("0.1.0" when empty) of a valid source folder.
std::expected<std::string, std::string> validate_bridge_source(const std::filesystem::path& source);
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// "/c:/Users/..." for a drive path; other paths with "\" as "/".
std::string manifest_uri_path(std::string_view path);

std::expected<IdeBridgeStatus, std::string> install_ide_bridge(TerminalHostKind host, std::string_view label,
                                                               const IdeBridgeServices& services);
std::expected<IdeBridgeStatus, std::string> uninstall_ide_bridge(TerminalHostKind host, std::string_view label,
                                                                 const IdeBridgeServices& services);

// "integrations.cursor_bridge_enabled" for Cursor, else "integrations.vscode_bridge_enabled".
std::string_view ide_bridge_setting_key(TerminalHostKind host);

// The settings side of the enable switch, given by the application.
struct BridgeSettingsAccess {
  // Stores one setting (persist_setting).
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view value)> persist;
  // Loads all settings and emits the snapshot; only the load's failure is an error.
  std::function<std::expected<void, std::string>()> load_and_emit;
};
std::expected<void, std::string> set_ide_bridge_enabled(TerminalHostKind host, bool on,
                                                        const BridgeSettingsAccess& settings);

}  // namespace mewlark::agents
