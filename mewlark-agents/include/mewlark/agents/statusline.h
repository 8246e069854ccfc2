#pragma once
// Claude Code's status line pointed at our wrapper script, which shows a short status and
// writes the usage figures Claude Code hands it to <LocalAppData>/Mewlark/runtime/usage.json.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// "mewlark-statusline.ps1" (Windows) or "mewlark-statusline.sh".
std::string_view statusline_script_name(CommandStyle style);

// Folders searched for helpers/<script>, in order: beside the program, then the install
// tree's share/mewlark, then `extra_dirs`.
std::vector<std::filesystem::path> statusline_search_dirs(const std::filesystem::path& exe_dir,
                                                          std::span<const std::filesystem::path> extra_dirs = {});

// The first existing helpers/<script> of the search folders; else the path beside the
// program although it does not exist; the empty text when the program's path is unknown.
std::string find_statusline_script_for(const std::optional<std::string>& own_executable, CommandStyle style,
                                       std::span<const std::filesystem::path> extra_dirs = {});
// For the running program (a build tree lays the helpers out as an install does).
std::string find_statusline_script();

// The statusLine command: `powershell.exe -NoProfile -File "<script>"` on Windows,
// `sh '<script>'` elsewhere.
std::string statusline_command(std::string_view script_path, CommandStyle style);

// Where the user's previous status line is kept before ours replaces it.
std::filesystem::path statusline_backup_path(const std::filesystem::path& app_data_dir);

struct StatuslineInstall {
  std::filesystem::path profile_dir;   // holds .claude/settings.json
  std::string script_path;             // find_statusline_script()
  std::filesystem::path app_data_dir;  // <LocalAppData>/Mewlark
  CommandStyle style = CommandStyle::Posix;

  static StatuslineInstall native();
};

// True when it wrote our status line; false when ours was already set.
HookResult<bool> install_statusline_wrapper(const StatuslineInstall& install);
bool is_statusline_wrapper_installed(const std::filesystem::path& profile_dir);

}  // namespace mewlark::agents
