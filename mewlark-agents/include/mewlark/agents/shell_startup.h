#pragma once
// The POSIX user PATH: one line marked "# Mewlark command launchers" in each shell's own start-up
// file that appends the launchers' folder (~/.profile is not read by zsh or fish, nor by bash when
// ~/.bash_profile exists), put in and taken out again without touching the user's own lines.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mewlark::agents {

inline constexpr std::string_view kProfileMarker = "# Mewlark command launchers";
// The line for sh, bash and zsh.
std::string profile_path_line(const std::filesystem::path& dir);
// The line for fish.
std::string fish_path_line(const std::filesystem::path& dir);
// Makes each file hold its `wanted` line as its one line with the marker (the first marked line is
// replaced and any other removed, or the line is appended), or takes the marked lines out (`wanted`
// none; then `ours_alone`, our own file, goes when nothing else is left in it); nothing else in a
// file changes. A file that is read-only, or another user's, is not rewritten: when it would have
// to change, an error says so. Giving the line, every file changes or none; taking it out, every
// file that holds it and can be rewritten loses it, and the error names those that keep it. A file
// saved by someone else meanwhile is read and edited again (a few times). True when any file changed.
std::expected<bool, std::string> edit_marked_lines(
    const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& files,
    const std::optional<std::filesystem::path>& ours_alone = std::nullopt);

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
// the line is not touched, so its mode does not matter); true when any file changed. A folder
// path holding a line break or another control character is refused: no shell could read it back
// from one line.
std::expected<bool, std::string> ensure_shell_path_lines(const ShellHome& home, const std::filesystem::path& dir);
// Takes the marked lines out of every start-up file that may hold one (our fish file goes when
// nothing else is left in it); the user's own lines stay as they are. A file without our line is
// never touched, whatever its mode. Every file that holds the line and may be rewritten loses it
// (all of those or none); one that holds it but is read-only, another user's or unreadable keeps
// it, and the error names each such file after the others were edited. True when any file
// changed.
std::expected<bool, std::string> remove_shell_path_lines(const ShellHome& home);

}  // namespace mewlark::agents
