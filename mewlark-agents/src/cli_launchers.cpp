#include "mewlark/agents/cli_launchers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/base/env_system.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD;.PS1";

std::string lines_text(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string doubled_apostrophes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// " a b" from the quoted arguments (empty without any).
std::string argument_tail(const std::vector<std::string>& quoted) {
  std::string out;
  for (const std::string& arg : quoted) out += " " + arg;
  return out;
}

char list_separator(CommandStyle style) { return style == CommandStyle::Windows ? ';' : ':'; }

bool has_folder_part(std::string_view name, CommandStyle style) {
  return name.find_first_of(style == CommandStyle::Windows ? "/\\" : "/") != std::string_view::npos;
}

std::string_view strip_outer_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Windows splits PATH at ";" but a part in double quotes may hold ";" and loses its quotes.
std::vector<std::string> split_search_path(std::string_view value, CommandStyle style) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (style == CommandStyle::Windows && c == '"') {
      quoted = !quoted;
    } else if (c == list_separator(style) && !quoted) {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

bool is_runnable_file(const fs::path& path, CommandStyle style) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  return style == CommandStyle::Windows || ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> path_candidates(std::string_view name, CommandStyle style) {
  std::vector<std::string> candidates{std::string(name)};
  if (style != CommandStyle::Windows || fs::path(name).has_extension()) return candidates;
  std::optional<std::string> pathext = env_var("PATHEXT");
  std::string_view list = pathext && is_valid_utf8(*pathext) ? std::string_view(*pathext) : kDefaultPathExt;
  while (!list.empty()) {
    size_t end = list.find(';');
    std::string_view entry = trim_ws(list.substr(0, end));
    if (!entry.empty()) candidates.push_back(std::string(name) + std::string(entry));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return candidates;
}

std::vector<std::string> quoted_args(std::span<const std::string> args, std::string (*quote)(std::string_view)) {
  std::vector<std::string> out;
  for (const std::string& arg : args) out.push_back(quote(arg));
  return out;
}

std::vector<std::string> row_args(const AiCliToolRow& row) { return {row.args.begin(), row.args.end()}; }

std::vector<LauncherFile> generic_files(CommandStyle style, std::string_view cli_path) {
  std::vector<LauncherFile> files;
  if (style == CommandStyle::Posix) {
    files.push_back({"mewlark-ai", posix_generic_launcher(cli_path)});
    for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
      files.push_back({fmt::format("{}-ai", prefix), posix_legacy_launcher("mewlark-ai")});
    }
    return files;
  }
  files.push_back({"mewlark-ai.ps1", generic_powershell_launcher(cli_path)});
  files.push_back({"mewlark-ai.cmd", generic_cmd_launcher()});
  for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
    files.push_back({fmt::format("{}-ai.ps1", prefix), legacy_generic_powershell_launcher()});
    files.push_back({fmt::format("{}-ai.cmd", prefix), legacy_generic_cmd_launcher()});
  }
  return files;
}

std::vector<LauncherFile> row_files(CommandStyle style, std::string_view cli_path, const AiCliToolRow& row,
                                    std::string_view exe) {
  const std::vector<std::string> args = row_args(row);
  std::vector<LauncherFile> files;
  if (style == CommandStyle::Posix) {
    const std::string own = fmt::format("mewlark-{}", row.alias);
    files.push_back({own, posix_launcher(cli_path, row.agent, exe, args)});
    for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
      files.push_back({fmt::format("{}-{}", prefix, row.alias), posix_legacy_launcher(own)});
    }
    return files;
  }
  files.push_back({fmt::format("mewlark-{}.ps1", row.alias), powershell_launcher(cli_path, row.agent, exe, args)});
  files.push_back({fmt::format("mewlark-{}.cmd", row.alias), cmd_launcher(cli_path, row.agent, exe, args)});
  for (std::string_view prefix : LEGACY_LAUNCHER_PREFIXES) {
    files.push_back({fmt::format("{}-{}.ps1", prefix, row.alias), legacy_powershell_launcher(row.alias)});
    files.push_back({fmt::format("{}-{}.cmd", prefix, row.alias), legacy_cmd_launcher(row.alias)});
  }
  return files;
}

std::expected<void, std::string> write_launchers(const fs::path& dir, const std::vector<LauncherFile>& files,
                                                 CommandStyle style) {
  for (const LauncherFile& file : files) {
    const fs::path path = dir / file.name;
    if (auto written = write_file_atomic(path, file.text); !written) return std::unexpected(written.error());
    if (style == CommandStyle::Posix) {
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                      ec);
      if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
  }
  return {};
}

std::expected<void, std::string> remove_retired_launchers(const fs::path& dir, CommandStyle style) {
  for (const std::string& name : retired_launcher_names(style)) {
    std::error_code ec;
    fs::remove(dir / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
  }
  return {};
}

}  // namespace

Json ai_cli_tool_json(const AiCliTool& tool) {
  return Json{{"label", tool.label},     {"script", tool.script},   {"agent", tool.agent},
              {"command", tool.command}, {"args", tool.args},       {"wrapper", tool.wrapper},
              {"installed", tool.installed}};
}

std::string powershell_single_quote(std::string_view text) { return "'" + doubled_apostrophes(text) + "'"; }

std::vector<std::string> powershell_single_quote_all(std::span<const std::string> texts) {
  return quoted_args(texts, powershell_single_quote);
}

std::string cmd_double_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::vector<std::string> cmd_double_quote_all(std::span<const std::string> texts) {
  return quoted_args(texts, cmd_double_quote);
}

std::string generic_powershell_launcher(std::string_view cli_path) {
  const std::string call = fmt::format("& '{}' --agent $Agent -- $Command @Rest", doubled_apostrophes(cli_path));
  return lines_text({"param(", "  [Parameter(Mandatory=$true, Position=0)] [string] $Agent,",
                     "  [Parameter(Mandatory=$true, Position=1)] [string] $Command,",
                     "  [Parameter(ValueFromRemainingArguments=$true)] [string[]] $Rest", ")",
                     "$ErrorActionPreference = 'Stop'", call, "exit $LASTEXITCODE"});
}

std::string generic_cmd_launcher() {
  return lines_text({"@echo off", "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0mewlark-ai.ps1\" %*",
                     "exit /b %ERRORLEVEL%"});
}

std::string legacy_generic_powershell_launcher() { return legacy_powershell_launcher("ai"); }
std::string legacy_generic_cmd_launcher() { return legacy_cmd_launcher("ai"); }

std::string powershell_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                                std::span<const std::string> args) {
  const std::string call =
      fmt::format("& '{}' --agent {} -- {}{} @args", doubled_apostrophes(cli_path), powershell_single_quote(agent),
                  powershell_single_quote(exe), argument_tail(powershell_single_quote_all(args)));
  return lines_text({"$ErrorActionPreference = 'Stop'", call, "exit $LASTEXITCODE"});
}

std::string cmd_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                         std::span<const std::string> args) {
  const std::string call = fmt::format("\"{}\" --agent {} -- {}{} %*", cli_path, cmd_double_quote(agent),
                                       cmd_double_quote(exe), argument_tail(cmd_double_quote_all(args)));
  return lines_text({"@echo off", call, "exit /b %ERRORLEVEL%"});
}

std::string legacy_powershell_launcher(std::string_view alias) {
  const std::string call = fmt::format("& \"$PSScriptRoot\\mewlark-{}.ps1\" @args", alias);
  return lines_text({"$ErrorActionPreference = 'Stop'", call, "exit $LASTEXITCODE"});
}

std::string legacy_cmd_launcher(std::string_view alias) {
  const std::string call = fmt::format("call \"%~dp0mewlark-{}.cmd\" %*", alias);
  return lines_text({"@echo off", call, "exit /b %ERRORLEVEL%"});
}

std::string posix_generic_launcher(std::string_view cli_path) {
  const std::string call = fmt::format("exec {} --agent \"$agent\" -- \"$command\" \"$@\"", quote_posix(cli_path));
  return lines_text({"#!/bin/sh", "if [ \"$#\" -lt 2 ]; then",
                     "  echo 'usage: mewlark-ai <agent> <command> [args...]' >&2", "  exit 64", "fi", "agent=$1",
                     "command=$2", "shift 2", call});
}

std::string posix_launcher(std::string_view cli_path, std::string_view agent, std::string_view exe,
                           std::span<const std::string> args) {
  const std::string call = fmt::format("exec {} --agent {} -- {}{} \"$@\"", quote_posix(cli_path), quote_posix(agent),
                                       quote_posix(exe), argument_tail(quoted_args(args, quote_posix)));
  return lines_text({"#!/bin/sh", call});
}

std::string posix_legacy_launcher(std::string_view target_name) {
  return lines_text({"#!/bin/sh", fmt::format("exec \"$(dirname \"$0\")/{}\" \"$@\"", target_name)});
}

std::vector<LauncherFile> launcher_files(CommandStyle style, std::string_view cli_path,
                                         std::span<const std::string> resolved) {
  std::vector<LauncherFile> files = generic_files(style, cli_path);
  for (size_t i = 0; i < AI_CLI_TOOLS.size() && i < resolved.size(); ++i) {
    for (LauncherFile& file : row_files(style, cli_path, AI_CLI_TOOLS[i], resolved[i])) files.push_back(std::move(file));
  }
  return files;
}

std::vector<std::string> retired_launcher_names(CommandStyle style) {
  std::vector<std::string> names;
  for (std::string_view name : RETIRED_LAUNCHERS) {
    for (std::string_view prefix : {std::string_view("mewlark"), LEGACY_LAUNCHER_PREFIXES[0]}) {
      if (style == CommandStyle::Posix) {
        names.push_back(fmt::format("{}-{}", prefix, name));
        continue;
      }
      for (std::string_view extension : {"ps1", "cmd"}) names.push_back(fmt::format("{}-{}.{}", prefix, name, extension));
    }
  }
  return names;
}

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

std::string path_with_dir(std::string_view path_value, const fs::path& dir, CommandStyle style) {
  if (trim_ws(path_value).empty()) return dir.string();
  const char separator = list_separator(style);
  while (!path_value.empty() && path_value.back() == separator) path_value.remove_suffix(1);
  return std::string(path_value) + separator + dir.string();
}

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
    for (const std::string& candidate : candidates) {
      fs::path path = fs::path(folder) / candidate;
      if (is_runnable_file(path, style)) return path;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> known_install_path(std::string_view name) {
  if (!iequals_ascii(name, "cursor")) return std::nullopt;
  std::optional<std::string> local = env_nonempty("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return fs::path(*local) / "Programs" / "cursor" / "Cursor.exe";
}

namespace {

std::optional<fs::path> existing_known_install(std::string_view command) {
  std::optional<fs::path> known = known_install_path(command);
  std::error_code ec;
  if (known && fs::is_regular_file(*known, ec)) return known;
  return std::nullopt;
}

}  // namespace

std::string resolve_executable(std::string_view command, CommandStyle style) {
  if (has_folder_part(command, style) || find_on_path(command, style)) return std::string(command);
  if (std::optional<fs::path> known = existing_known_install(command)) return to_valid_utf8(known->string());
  return std::string(command);
}

const std::string_view USER_PATH_UPDATE_SCRIPT = R"ps($ErrorActionPreference = 'Stop'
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

std::vector<std::string> user_path_update_arguments() {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(USER_PATH_UPDATE_SCRIPT)};
}

std::expected<bool, std::string> interpret_user_path_update(int exit_code, std::string_view standard_output,
                                                            std::string_view standard_error) {
  if (exit_code != 0) {
    std::string error = to_valid_utf8(standard_error);
    std::string_view trimmed = trim_ws(error);
    if (trimmed.empty()) return std::unexpected(std::string("failed to update user PATH"));
    return std::unexpected(fmt::format("failed to update user PATH: {}", trimmed));
  }
  return contains_text(to_valid_utf8(standard_output), "changed");
}

std::string profile_path_line(const fs::path& dir) {
  // Appends the folder once per shell, whatever number of times the profile is read, and
  // never adds an empty entry (which would mean the current folder).
  const std::string quoted = quote_posix(dir.string());
  return fmt::format("case \":$PATH:\" in *:{0}:*) ;; *) PATH=\"${{PATH:+$PATH:}}\"{0}; export PATH ;; esac  {1}",
                     quoted, kProfileMarker);
}

std::string fish_path_line(const fs::path& dir) {
  // fish's single quotes take \\ and \' as escapes and nothing else.
  std::string quoted = "'";
  for (char c : dir.string()) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += "'";
  return fmt::format("if not contains -- {0} $PATH; set -gx PATH $PATH {0}; end  {1}", quoted, kProfileMarker);
}

namespace {

// The text with our one marked line as `wanted` (the first marked line replaced, later ones
// dropped, or `wanted` appended), or without any marked line when `wanted` is none; every other
// byte stays as it was.
std::string with_marked_line(std::string_view text, std::optional<std::string_view> wanted) {
  std::string out;
  bool placed = false;
  for (std::string_view line : lines_of(text)) {
    if (!contains_text(line, kProfileMarker)) {
      // The line with its "\n", when it has one (only the last line may lack it).
      const bool has_lf = line.data() + line.size() < text.data() + text.size();
      out.append(line.data(), line.size() + (has_lf ? 1 : 0));
    } else if (!placed && wanted) {
      out.append(*wanted).append("\n");
      placed = true;
    }
  }
  if (!placed && wanted) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(*wanted).append("\n");
  }
  return out;
}

// One start-up file to change: its text before (none when it does not exist) and after (none to
// remove it).
struct FileEdit {
  fs::path target;  // the file itself: a link's target, so that the link stays
  std::optional<std::string> before;
  std::optional<std::string> after;
};

fs::path edit_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return file;
  const fs::path resolved = fs::weakly_canonical(file, ec);
  return ec ? file : resolved;
}

// A start-up file as an edit finds it: its text (none when it does not exist), and why it may not
// be rewritten, when it may not: the user made it read-only, or it is another user's. Whether that
// matters depends on the text: a file that needs no change is not touched at all.
struct StartupText {
  std::optional<std::string> text;
  std::optional<std::string> locked;
};

std::expected<StartupText, std::string> read_for_edit(const fs::path& shown, const fs::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return StartupText{};
    return std::unexpected(fmt::format("{}: {}", shown.string(), os_error_text(errno)));
  }
  StartupText found;
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
    found.locked = fmt::format("{} belongs to another user; it was left as it is", shown.string());
  else if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    found.locked = fmt::format("{} is read-only; it was left as it is", shown.string());
  auto read = read_config_file(target);
  if (!read) return std::unexpected(read.error().detail);
  found.text = std::move(*read);
  return found;
}

// Every edit or none. Each new text is written whole to a temporary file beside its target
// first; only when all are written are they renamed over their targets, and when a rename fails,
// the targets already replaced get their old text back (a file that was not there goes again).
std::expected<void, std::string> apply_all_or_none(const std::vector<FileEdit>& edits) {
  std::vector<std::optional<fs::path>> temps(edits.size());
  auto drop_temps = [&temps](size_t from) {
    for (size_t i = from; i < temps.size(); ++i)
      if (temps[i]) ::unlink(temps[i]->c_str());
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    if (!edit.after) continue;
    std::error_code ec;
    fs::create_directories(edit.target.parent_path(), ec);
    struct stat st{};
    const mode_t mode = ::stat(edit.target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    fs::path temp = edit.target;
    temp += ".tmp-" + new_nonce();
    const int fd = ec ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < edit.after->size();) {
      const ssize_t n = ::write(fd, edit.after->data() + done, edit.after->size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<size_t>(n);
    }
    written = written && ::fsync(fd) == 0;
    const int error = ec ? ec.value() : errno;
    if (fd >= 0) ::close(fd);
    if (fd >= 0) temps[i] = temp;
    if (!written) {
      drop_temps(0);
      return std::unexpected(fmt::format("{}: {}; no file was changed", edit.target.string(), os_error_text(error)));
    }
  }
  for (size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    const bool done = temps[i] ? ::rename(temps[i]->c_str(), edit.target.c_str()) == 0
                               : (::unlink(edit.target.c_str()) == 0 || errno == ENOENT);
    if (done) continue;
    const std::string error = os_error_text(errno);
    drop_temps(i);
    std::string unrestored;
    for (size_t j = 0; j < i; ++j) {
      const FileEdit& back = edits[j];
      const bool restored = back.before ? write_file_atomic(back.target, *back.before).has_value()
                                        : ::unlink(back.target.c_str()) == 0;
      if (!restored) unrestored += (unrestored.empty() ? "" : ", ") + back.target.string();
    }
    if (!unrestored.empty())
      return std::unexpected(fmt::format("{}: {}; and {} could not be put back as it was", edit.target.string(), error,
                                         unrestored));
    return std::unexpected(fmt::format("{}: {}; no file was changed", edit.target.string(), error));
  }
  return {};
}

// Gives each file the marked line `wanted`, or takes the marked lines out (`wanted` none; then a
// file of ours alone that is left empty goes). True when any file changed.
//
// Only a file whose text has to change can stand in the way. Giving the line, every file changes
// or none: one that cannot be rewritten refuses the whole edit. Taking it out, every file that
// holds it and can be rewritten loses it (all of those or none), and the error then names the
// files that still hold it.
std::expected<bool, std::string> edit_marked_lines(const std::vector<std::pair<fs::path, std::optional<std::string>>>& files,
                                                   const std::optional<fs::path>& ours_alone = std::nullopt) {
  std::vector<FileEdit> edits;
  std::vector<std::string> left;  // removal only: why a file that holds our line keeps it
  for (const auto& [file, wanted] : files) {
    FileEdit edit{edit_target(file), std::nullopt, std::nullopt};
    auto found = read_for_edit(file, edit.target);
    if (!found && wanted) return std::unexpected(found.error());
    if (!found) {
      left.push_back(found.error());
      continue;
    }
    if (!found->text && !wanted) continue;
    edit.before = std::move(found->text);
    const std::string after = with_marked_line(edit.before.value_or(""), wanted);
    if (edit.before == after) continue;
    if (found->locked) {
      if (wanted) return std::unexpected(*found->locked);
      left.push_back(*found->locked);
      continue;
    }
    if (!wanted && after.empty() && ours_alone && file == *ours_alone) edit.after = std::nullopt;
    else edit.after = after;
    edits.push_back(std::move(edit));
  }
  if (!edits.empty()) {
    if (auto applied = apply_all_or_none(edits); !applied) left.insert(left.begin(), applied.error());
  }
  if (!left.empty()) return std::unexpected(fmt::format("{}", fmt::join(left, "; ")));
  return !edits.empty();
}

// A folder path that a start-up line can carry: the shells read their files line by line, so a
// line break (or any other control character) in it cannot be quoted safely.
std::expected<void, std::string> check_shell_safe(const fs::path& dir) {
  for (unsigned char c : dir.native())
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(fmt::format("the launcher folder's path holds a control character and cannot be "
                                         "written safely into a shell start-up file: {}",
                                         log::quote(to_valid_utf8(dir.native()))));
  return {};
}

fs::path fish_launcher_file(const ShellHome& home) {
  return home.config_home.value_or(home.home / ".config") / "fish" / "conf.d" / "mewlark-launchers.fish";
}

}  // namespace

std::expected<bool, std::string> ensure_marked_line(const fs::path& file, std::string_view wanted) {
  return edit_marked_lines({{file, std::string(wanted)}});
}

std::expected<bool, std::string> ensure_profile_path_line(const fs::path& profile_file, const fs::path& dir) {
  if (auto safe = check_shell_safe(dir); !safe) return std::unexpected(safe.error());
  return ensure_marked_line(profile_file, profile_path_line(dir));
}

std::vector<ShellStartupFile> shell_startup_files(const ShellHome& home) {
  auto exists = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
  };
  std::vector<ShellStartupFile> files{{home.home / ".profile", ShellSyntax::Sh}};
  // A login bash reads the first of these it finds, and then not ~/.profile; an interactive one
  // that is not a login shell (a new terminal tab) reads ~/.bashrc.
  for (const char* name : {".bash_profile", ".bash_login", ".bashrc"})
    if (exists(home.home / name)) files.push_back({home.home / name, ShellSyntax::Sh});
  // zsh reads ~/.zshenv (in $ZDOTDIR when set) for every shell, login or not, and never ~/.profile.
  const fs::path zsh_dir = home.zdotdir.value_or(home.home);
  if (home.zsh_installed || exists(zsh_dir / ".zshenv") || exists(zsh_dir / ".zshrc"))
    files.push_back({zsh_dir / ".zshenv", ShellSyntax::Sh});
  // fish reads every file of its conf.d folder at start; this one is ours alone.
  const fs::path fish_file = fish_launcher_file(home);
  if (home.fish_installed || exists(fish_file.parent_path().parent_path()))
    files.push_back({fish_file, ShellSyntax::Fish});
  return files;
}

std::expected<bool, std::string> ensure_shell_path_lines(const ShellHome& home, const fs::path& dir) {
  if (auto safe = check_shell_safe(dir); !safe) return std::unexpected(safe.error());
  std::vector<std::pair<fs::path, std::optional<std::string>>> files;
  for (const ShellStartupFile& file : shell_startup_files(home))
    files.emplace_back(file.path, file.syntax == ShellSyntax::Fish ? fish_path_line(dir) : profile_path_line(dir));
  return edit_marked_lines(files);
}

std::expected<bool, std::string> remove_shell_path_lines(const ShellHome& home) {
  // Every file a line may have gone into, whichever shells are installed now.
  const fs::path zsh_dir = home.zdotdir.value_or(home.home);
  std::vector<std::pair<fs::path, std::optional<std::string>>> files;
  for (const fs::path& file : {home.home / ".profile", home.home / ".bash_profile", home.home / ".bash_login",
                               home.home / ".bashrc", zsh_dir / ".zshenv", fish_launcher_file(home)})
    files.emplace_back(file, std::nullopt);
  return edit_marked_lines(files, fish_launcher_file(home));
}

ShellHome ShellHome::native() {
  ShellHome home{.home = user_profile_dir()};
  auto absolute = [](std::optional<std::string> value) -> std::optional<fs::path> {
    if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
  };
  home.zdotdir = absolute(env_nonempty("ZDOTDIR"));
  home.config_home = absolute(env_nonempty("XDG_CONFIG_HOME"));
  home.zsh_installed = find_on_path("zsh", CommandStyle::Posix).has_value();
  home.fish_installed = find_on_path("fish", CommandStyle::Posix).has_value();
  return home;
}

LauncherContext LauncherContext::native() {
  LauncherContext context;
  context.bin_dir = helper_bin_dir();
  context.cli_path = cli_launcher_path();
  context.style = native_command_style();
  context.set_process_path = [](std::string value) {
    if (auto* system = dynamic_cast<SystemEnv*>(&env())) system->set_override("PATH", std::move(value));
  };
  context.update_user_path = [](const fs::path& dir) { return ensure_shell_path_lines(ShellHome::native(), dir); };
  return context;
}

fs::path helper_bin_dir() { return local_app_data_dir() / "Mewlark" / "bin"; }

std::string cli_launcher_path_for(const std::optional<std::string>& own_executable, CommandStyle style) {
  // Same rule as the relay's path, with the launcher's file name.
  std::string relay = helper_path_for(own_executable, style);
  std::string_view relay_name = helper_file_name(style);
  std::string name = style == CommandStyle::Windows ? "mewlark-cli.exe" : "mewlark-cli";
  return relay.substr(0, relay.size() - relay_name.size()) + name;
}

std::string cli_launcher_path() {
  return cli_launcher_path_for(platform::process_table().own_executable_path(), native_command_style());
}

std::vector<AiCliTool> list_ai_cli_tools(const LauncherContext& context) {
  std::vector<AiCliTool> tools;
  for (const AiCliToolRow& row : AI_CLI_TOOLS) {
    bool installed = find_on_path(row.command, context.style) || existing_known_install(row.command);
    tools.push_back({std::string(row.label), std::string(row.alias), std::string(row.agent), std::string(row.command),
                     row_args(row), fmt::format("mewlark-{}", row.alias), installed});
  }
  bool generic = false;
  for (std::string_view name : {"mewlark-ai.cmd", "mewlark-ai.ps1", "mewlark-ai"}) {
    std::error_code ec;
    generic = generic || fs::is_regular_file(context.bin_dir / name, ec);
  }
  tools.push_back({"Custom", "ai", "Custom", "", {}, "mewlark-ai", generic});
  return tools;
}

std::expected<LauncherInstall, std::string> install_cli_launchers(const LauncherContext& context) {
  if (!document_exists(fs::path(context.cli_path))) {
    return std::unexpected(fmt::format("mewlark-cli launcher not found at {}", context.cli_path));
  }
  const fs::path& dir = context.bin_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));

  if (auto written = write_launchers(dir, generic_files(context.style, context.cli_path), context.style); !written) {
    return std::unexpected(written.error());
  }
  if (auto removed = remove_retired_launchers(dir, context.style); !removed) return std::unexpected(removed.error());
  for (const AiCliToolRow& row : AI_CLI_TOOLS) {
    const std::string exe = resolve_executable(row.command, context.style);
    if (auto written = write_launchers(dir, row_files(context.style, context.cli_path, row, exe), context.style);
        !written) {
      return std::unexpected(written.error());
    }
  }

  bool path_changed = false;
  std::optional<std::string> process_path = env_var("PATH");
  std::string current = process_path && is_valid_utf8(*process_path) ? *process_path : std::string();
  if (!is_dir_on_path(current, dir, context.style)) {
    if (context.set_process_path) context.set_process_path(path_with_dir(current, dir, context.style));
    path_changed = true;
  }
  if (context.update_user_path) {
    auto user = context.update_user_path(dir);
    if (!user) {
      // The Windows runner already words its error; other failures are the system's text.
      const std::string& error = user.error();
      return std::unexpected(error.starts_with("failed to update user PATH")
                                 ? error
                                 : fmt::format("failed to update user PATH: {}", error));
    }
    path_changed = path_changed || *user;
  }
  MK_INFO("mewlark_app_lib", "AI CLI launchers installed", log::display("path", dir), log::boolean("path_changed", path_changed));
  return LauncherInstall{dir, path_changed};
}

}  // namespace mewlark::agents
