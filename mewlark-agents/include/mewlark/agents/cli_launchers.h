#pragma once
// Command launchers: one short command per catalogued agent ("mewlark-claude", ...) that runs
// the agent through mewlark-cli as a tracked session, written into <LocalAppData>/Mewlark/bin,
// and that folder put on the user's PATH. Windows gets PowerShell and cmd scripts, POSIX
// systems sh scripts; both forms are pure functions below.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

struct AiCliToolRow {
  std::string_view label;
  std::string_view alias;
  std::string_view agent;
  std::string_view command;
  std::span<const std::string_view> args;
};

inline constexpr std::array<std::string_view, 1> kCopilotArgs = {"copilot"};

inline constexpr std::array<AiCliToolRow, 18> AI_CLI_TOOLS = {{
    {"Claude Code", "claude", "Claude", "claude", {}},
    {"Claude Code", "claude-code", "Claude", "claude", {}},
    {"Codex", "codex", "Codex", "codex", {}},
    {"OpenCode", "opencode", "OpenCode", "opencode", {}},
    {"OpenCode", "open-code", "OpenCode", "opencode", {}},
    {"Droid", "droid", "Droid", "droid", {}},
    {"Qoder", "qoder", "Qoder", "qoder", {}},
    {"Copilot", "copilot", "Copilot", "gh", kCopilotArgs},
    {"Copilot", "github-copilot", "Copilot", "gh", kCopilotArgs},
    {"CodeBuddy", "codebuddy", "CodeBuddy", "codebuddy", {}},
    {"CodeBuddy", "code-buddy", "CodeBuddy", "codebuddy", {}},
    {"Kiro", "kiro", "Kiro", "kiro", {}},
    {"Kimi Code", "kimi", "Kimi Code", "kimi", {}},
    {"Kimi Code", "kimi-code", "Kimi Code", "kimi", {}},
    {"Kimi Code", "kimicode", "Kimi Code", "kimi", {}},
    {"Cursor", "cursor", "Cursor", "cursor", {}},
    {"Qwen Code", "qwen", "Qwen", "qwen", {}},
    {"Qwen Code", "qwen-code", "Qwen", "qwen", {}},
}};

// Launchers of the earlier product name forward to ours.
inline constexpr std::array<std::string_view, 1> LEGACY_LAUNCHER_PREFIXES = {"tindrel"};
// Launchers of these names (either prefix, either form) are deleted at every install.
inline constexpr std::array<std::string_view, 3> RETIRED_LAUNCHERS = {"aider", "gemini", "gemini-cli"};

struct AiCliTool {
  std::string label;
  std::string script;
  std::string agent;
  std::string command;
  std::vector<std::string> args;
  std::string wrapper;
  bool installed = false;

  bool operator==(const AiCliTool&) const = default;
};
Json ai_cli_tool_json(const AiCliTool& tool);

// ---- Quoting ----
std::string powershell_single_quote(std::string_view text);  // '…' with ' doubled
std::vector<std::string> powershell_single_quote_all(std::span<const std::string> texts);
std::string cmd_double_quote(std::string_view text);  // "…" with " doubled
std::vector<std::string> cmd_double_quote_all(std::span<const std::string> texts);

// ---- Script texts ----
// Windows: {cli} is the path of mewlark-cli.exe; {exe} the resolved executable of the row.
std::string generic_powershell_launcher(std::string_view cli_path);
std::string generic_cmd_launcher();
std::string legacy_generic_powershell_launcher();
std::string legacy_generic_cmd_launcher();
std::string powershell_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                                std::span<const std::string> args);
std::string cmd_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                         std::span<const std::string> args);
std::string legacy_powershell_launcher(std::string_view alias);
std::string legacy_cmd_launcher(std::string_view alias);
// POSIX sh: "mewlark-<alias>" execs mewlark-cli --agent <agent> -- <exe> <args> "$@".
std::string posix_generic_launcher(std::string_view cli_path);
std::string posix_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                           std::span<const std::string> args);
std::string posix_legacy_launcher(std::string_view target_name);

struct LauncherFile {
  std::string name;
  std::string text;
};
// Every file of one install, in writing order: the generic pair and its shims, then per row.
// `resolved` holds the executable of each catalogue row.
std::vector<LauncherFile> launcher_files(CommandStyle style, std::string_view cli_path,
                                         std::span<const std::string> resolved);
// The file names of RETIRED_LAUNCHERS for the style, in deletion order.
std::vector<std::string> retired_launcher_names(CommandStyle style);

// ---- PATH ----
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
// What the launchers call for a catalogue command.
std::string resolve_executable(std::string_view command, CommandStyle style);

// The Windows user PATH update: powershell.exe run with these arguments and MEWLARK_BIN_DIR.
extern const std::string_view USER_PATH_UPDATE_SCRIPT;
std::vector<std::string> user_path_update_arguments();
// The outcome of that run: true when it changed the user PATH.
std::expected<bool, std::string> interpret_user_path_update(int exit_code, std::string_view standard_output,
                                                            std::string_view standard_error);

// The POSIX user PATH: one marked line in each shell's own start-up file that appends the folder
// (~/.profile is not read by zsh or fish, nor by bash when ~/.bash_profile exists).
inline constexpr std::string_view kProfileMarker = "# Mewlark command launchers";
// The line for sh, bash and zsh.
std::string profile_path_line(const std::filesystem::path& dir);
// The line for fish.
std::string fish_path_line(const std::filesystem::path& dir);
// Makes the file hold `wanted` as its one line with the marker: the first marked line is
// replaced and any other removed, or the line is appended; nothing else in the file changes.
// A file that is read-only, or another user's, is not rewritten: when it would have to change, an
// error says so. True when the file was changed.
std::expected<bool, std::string> ensure_marked_line(const std::filesystem::path& file, std::string_view wanted);
// The same with profile_path_line(dir).
std::expected<bool, std::string> ensure_profile_path_line(const std::filesystem::path& profile_file,
                                                          const std::filesystem::path& dir);

// Where the shells of a user look for their start-up files.
struct ShellHome {
  std::filesystem::path home;                        // the user's home folder
  std::optional<std::filesystem::path> zdotdir;      // $ZDOTDIR
  std::optional<std::filesystem::path> config_home;  // $XDG_CONFIG_HOME
  bool zsh_installed = false;
  bool fish_installed = false;

  static ShellHome native();
};
enum class ShellSyntax { Sh, Fish };
struct ShellStartupFile {
  std::filesystem::path path;
  ShellSyntax syntax;
};
// The files that get the line: ~/.profile always; ~/.bash_profile, ~/.bash_login and ~/.bashrc
// where they exist; ~/.zshenv where zsh is installed or used; fish's conf.d/mewlark-launchers.fish
// where fish is installed or configured.
std::vector<ShellStartupFile> shell_startup_files(const ShellHome& home);
// Puts the marked line into each of them, changing all of them or none (a file that already holds
// the line is not touched, so its mode does not matter); true when any file changed. A folder path holding a line break or another control character is refused: no shell
// could read it back from one line.
std::expected<bool, std::string> ensure_shell_path_lines(const ShellHome& home, const std::filesystem::path& dir);
// Takes the marked lines out of every start-up file that may hold one (our fish file goes when
// nothing else is left in it); the user's own lines stay as they are. A file without our line is
// never touched, whatever its mode. Every file that holds the line and may be rewritten loses it
// (all of those or none); one that holds it but is read-only, another user's or unreadable keeps
// it, and the error names each such file after the others were edited. True when any file
// changed.
std::expected<bool, std::string> remove_shell_path_lines(const ShellHome& home);

// ---- Install ----
struct LauncherContext {
  std::filesystem::path bin_dir;   // helper_bin_dir()
  std::string cli_path;            // cli_launcher_path()
  CommandStyle style = CommandStyle::Posix;
  // Records the process's new PATH for the programs it starts later (never setenv).
  std::function<void(std::string)> set_process_path;
  // Puts the folder on the user's PATH; true when that changed something.
  std::function<std::expected<bool, std::string>(const std::filesystem::path&)> update_user_path;

  static LauncherContext native();
};

// <LocalAppData>/Mewlark/bin
std::filesystem::path helper_bin_dir();
// mewlark-cli beside the given executable (the bare name when its folder is unknown).
std::string cli_launcher_path_for(const std::optional<std::string>& own_executable, CommandStyle style);
std::string cli_launcher_path();

std::vector<AiCliTool> list_ai_cli_tools(const LauncherContext& context);

struct LauncherInstall {
  std::filesystem::path folder;
  bool path_changed = false;
};
std::expected<LauncherInstall, std::string> install_cli_launchers(const LauncherContext& context);

}  // namespace mewlark::agents
