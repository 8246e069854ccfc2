// Finding commands on the PATH, PATH values with the launchers' folder, and the Windows update of
// the user's PATH.
#include "mewlark/agents/path_search.h"

#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "mewlark/base/env.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/child_process.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

// The fallback for an unset PATHEXT or one that is not valid UTF-8. Its order is the order of
// trial: in one folder tool.COM is looked for before tool.EXE.
constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD;.PS1";

char list_separator(CommandStyle style) { return style == CommandStyle::Windows ? ';' : ':'; }

// Decides between a path and a bare name to search for. Under POSIX rules a backslash is an
// ordinary file name character, so only "/" counts there.
bool has_folder_part(std::string_view name, CommandStyle style) {
  return name.find_first_of(style == CommandStyle::Windows ? "/\\" : "/") != std::string_view::npos;
}

// Takes off each run of quotes at either end, balanced or not, and leaves quotes in the middle
// alone.
std::string_view strip_outer_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Windows splits PATH at ";" but a part in double quotes may hold ";" and loses its quotes.
std::vector<std::string> split_search_path(std::string_view value, CommandStyle style) {
  // With Windows rules "C:\a;b";D:\c gives C:\a;b and D:\c. With POSIX rules quotes are ordinary
  // characters and stay in the part.
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (style == CommandStyle::Windows && c == '"') {
      quoted = !quoted;
    } else if (c == list_separator(style) && !quoted) {
      parts.push_back(std::move(current));
      // A moved-from string has no specified content, so it has to be cleared before the next part
      // is collected.
      current.clear();
    } else {
      current += c;
    }
  }
  // No separator follows the last part, so it is added here; an empty value therefore gives one
  // empty part, which find_on_path skips.
  parts.push_back(std::move(current));
  return parts;
}

// A file system error counts as not runnable, so an unreadable folder does not end the search. The
// execute permission is asked for only under POSIX rules.
bool is_runnable_file(const fs::path& path, CommandStyle style) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  return style == CommandStyle::Windows || ::access(path.c_str(), X_OK) == 0;
}

// The name as given comes first, then, under Windows rules, the name with each PATHEXT entry. A
// name that already has an extension, such as tool.exe, stays the single candidate.
std::vector<std::string> path_candidates(std::string_view name, CommandStyle style) {
  std::vector<std::string> candidates{std::string(name)};
  if (style != CommandStyle::Windows || fs::path(name).has_extension()) return candidates;
  std::optional<std::string> pathext = env_var("PATHEXT");
  // The view points into pathext, which must outlive the loop. A PATHEXT that is set but empty
  // does not bring in the default: the loop is skipped and only the bare name is tried.
  std::string_view list = pathext && is_valid_utf8(*pathext) ? std::string_view(*pathext) : kDefaultPathExt;
  while (!list.empty()) {
    size_t end = list.find(';');
    std::string_view entry = trim_ws(list.substr(0, end));
    // Blank entries, as in ".EXE;;.CMD", are dropped, since they would only repeat the bare name.
    if (!entry.empty()) candidates.push_back(std::string(name) + std::string(entry));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return candidates;
}

}  // namespace

// Makes a key for comparing folders, not a path to store. Under Windows rules "C:/Tools/" with its
// quotes becomes c:\tools; under POSIX rules case is kept, /opt/m/ becomes /opt/m, and the root
// "/" survives because the loop stops at one character.
std::string normalize_path_entry(std::string_view entry, CommandStyle style) {
  std::string out(strip_outer_quotes(trim_ws(entry)));
  if (style == CommandStyle::Windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return ascii_lower(out);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Compares text only, with both sides put through normalize_path_entry; links and variables in an
// entry are not resolved. Shortening path_value moves a local view and leaves the caller's string
// alone.
bool is_dir_on_path(std::string_view path_value, const fs::path& dir, CommandStyle style) {
  const std::string wanted = normalize_path_entry(dir.string(), style);
  const char separator = list_separator(style);
  while (true) {
    size_t end = path_value.find(separator);
    std::string_view part = trim_ws(path_value.substr(0, end));
    if (!part.empty() && normalize_path_entry(part, style) == wanted) return true;
    if (end == std::string_view::npos) return false;
    path_value.remove_prefix(end + 1);
  }
}

// Puts the folder last, so entries already there keep precedence. It does not look for duplicates;
// is_dir_on_path answers that question.
std::string path_with_dir(std::string_view path_value, const fs::path& dir, CommandStyle style) {
  if (trim_ws(path_value).empty()) return dir.string();
  const char separator = list_separator(style);
  while (!path_value.empty() && path_value.back() == separator) path_value.remove_suffix(1);
  // Separators at the end were cut first, so "/bin::" and /opt/m give "/bin:/opt/m".
  return std::string(path_value) + separator + dir.string();
}

// A name with a folder part is checked where it stands and never looked up on the PATH. An unset
// PATH finds nothing.
std::optional<fs::path> find_on_path(std::string_view name, CommandStyle style) {
  if (has_folder_part(name, style)) {
    if (document_exists(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  std::optional<std::string> path_value = env_var("PATH");
  if (!path_value) return std::nullopt;
  const std::vector<std::string> candidates = path_candidates(name, style);
  for (const std::string& folder : split_search_path(*path_value, style)) {
    // An empty entry would mean the current folder on POSIX systems; it is never searched.
    if (folder.empty()) continue;
    // Every candidate is tried in one folder before the next folder, so tool.CMD in an earlier
    // folder wins over tool.EXE in a later one.
    for (const std::string& candidate : candidates) {
      fs::path path = fs::path(folder) / candidate;
      if (is_runnable_file(path, style)) return path;
    }
  }
  return std::nullopt;
}

// Only builds the path; existing_known_install checks that a file is there.
std::optional<fs::path> known_install_path(std::string_view name) {
  if (!iequals_ascii(name, "cursor")) return std::nullopt;
  std::optional<std::string> local = env_nonempty("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return fs::path(*local) / "Programs" / "cursor" / "Cursor.exe";
}

std::optional<fs::path> existing_known_install(std::string_view command) {
  std::optional<fs::path> known = known_install_path(command);
  std::error_code ec;
  if (known && fs::is_regular_file(*known, ec)) return known;
  return std::nullopt;
}

// A command found on the PATH is returned as it was given, not as the full path found. A full path
// comes back only when the search fails and the known install exists; otherwise the caller gets
// the command unchanged.
std::string resolve_executable(std::string_view command, CommandStyle style) {
  if (has_folder_part(command, style) || find_on_path(command, style)) return std::string(command);
  if (std::optional<fs::path> known = existing_known_install(command)) return to_valid_utf8(known->string());
  return std::string(command);
}

namespace {

// The folder comes in through an environment variable, so quotes or "$" in it cannot alter the
// script text. Entries are compared as expanded full paths without regard to case. The
// notification after the write has its own try with an empty catch, so its failure still ends in
// 'changed'.
constexpr std::string_view kUserPathUpdateScript = R"ps($ErrorActionPreference = 'Stop'
$dir = $env:MEWLARK_BIN_DIR
if ([string]::IsNullOrWhiteSpace($dir)) { throw 'MEWLARK_BIN_DIR missing' }
$full = [System.IO.Path]::GetFullPath($dir).TrimEnd('\')
$current = [Environment]::GetEnvironmentVariable('Path', 'User')
$entries = @()
if ($current) { $entries = @($current -split ';' | Where-Object { -not [string]::IsNullOrWhiteSpace($_) }) }
foreach ($entry in $entries) {
  $candidate = $entry.Trim().TrimEnd('\')
  try { $candidate = [System.IO.Path]::GetFullPath([Environment]::ExpandEnvironmentVariables($entry.Trim())).TrimEnd('\') } catch { }
  if ([string]::Equals($candidate, $full, [System.StringComparison]::OrdinalIgnoreCase)) { Write-Output 'present'; exit 0 }
}
[Environment]::SetEnvironmentVariable('Path', (@($entries) + $dir) -join ';', 'User')
try {
  Add-Type -Namespace Mewlark -Name MewlarkEnvNotify -MemberDefinition '[DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)] public static extern IntPtr SendMessageTimeout(IntPtr hWnd, uint Msg, UIntPtr wParam, string lParam, uint fuFlags, uint uTimeout, out UIntPtr lpdwResult);'
  $result = [UIntPtr]::Zero
  [void][Mewlark.MewlarkEnvNotify]::SendMessageTimeout([IntPtr]0xffff, 0x001A, [UIntPtr]::Zero, 'Environment', 0x0002, 5000, [ref]$result)
} catch { }
Write-Output 'changed'
)ps";

}  // namespace

// Gives true when the PATH was changed and false when the folder was already there.
std::expected<bool, std::string> update_windows_user_path(const std::filesystem::path& bin_dir) {
  platform::ChildSpec spec{"powershell.exe",
                           {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                            std::string(kUserPathUpdateScript)},
                           {{"MEWLARK_BIN_DIR", bin_dir.string()}},
                           true,
                           true};
  auto ran = platform::child_process().run(spec, {});
  if (!ran) return std::unexpected(fmt::format("failed to update user PATH: {}", ran.error().message));
  if (ran->exit_code != 0) {
    std::string error = to_valid_utf8(ran->stderr_bytes);
    std::string_view trimmed = trim_ws(error);
    // With nothing on stderr the message ends without a colon and an empty reason.
    if (trimmed.empty()) return std::unexpected(std::string("failed to update user PATH"));
    return std::unexpected(fmt::format("failed to update user PATH: {}", trimmed));
  }
  // The script's other answer, 'present', does not contain this word, so a substring test tells
  // them apart and ignores the line ending.
  return contains_text(to_valid_utf8(ran->stdout_bytes), "changed");
}

}  // namespace mewlark::agents
