#pragma once
// The PATH, as the command launchers need it: finding an agent's executable on it (with PATHEXT on
// Windows, executable files only on POSIX systems, Cursor's default install as a fallback),
// whether a folder is on a PATH value, that value with the folder added, and the Windows update
// of the user's PATH through PowerShell. (The POSIX user PATH is a line in each shell's start-up
// file: shell_startup.h.)

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// Windows: trimmed, outer " stripped, / as \, trailing \ stripped, ASCII lower-case.
// POSIX: trimmed, outer " stripped, trailing / stripped (the root stays "/").
std::string normalize_path_entry(std::string_view entry, CommandStyle style);
// Some entry of the PATH value (";" or ":" separated) names the folder.
bool is_dir_on_path(std::string_view path_value, const std::filesystem::path& dir, CommandStyle style);
// The PATH value with the folder appended (the folder alone when the value is blank).
std::string path_with_dir(std::string_view path_value, const std::filesystem::path& dir, CommandStyle style);

// An executable of that name on PATH (Windows: with PATHEXT; POSIX: executable files only).
std::optional<std::filesystem::path> find_on_path(std::string_view name, CommandStyle style);
// Cursor's default per-user install (LOCALAPPDATA/Programs/cursor/Cursor.exe); unchecked.
std::optional<std::filesystem::path> known_install_path(std::string_view name);
// The same when the file is there.
std::optional<std::filesystem::path> existing_known_install(std::string_view command);
// What the launchers call for a catalogue command.
std::string resolve_executable(std::string_view command, CommandStyle style);

// The Windows form of putting the launchers' folder on PATH (the POSIX form writes the shells'
// start-up files): powershell.exe runs a script that adds `bin_dir` (passed in MEWLARK_BIN_DIR)
// to the user PATH. True when it changed the user PATH.
std::expected<bool, std::string> update_windows_user_path(const std::filesystem::path& bin_dir);

}  // namespace mewlark::agents
