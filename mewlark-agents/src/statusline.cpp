/*
 * Sets Mewlark's script as the status line command in Claude Code's settings. The script is looked
 * for around the running executable, and installing is refused when it is not there. The edit
 * itself is one function that the retry helper can run again from a fresh read. It stops early
 * when the command is already ours, and otherwise stores the user's former status line before
 * saving the new one.
 */
#include "mewlark/agents/statusline.h"

#include "mewlark/agents/hook_document_edit.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/process_table.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr std::string_view kDocument = "settings.json";

// Recognises our command by the script's base name in any letter case, so both the .ps1 and the
// .sh form match, in whatever folder. An entry with another folder therefore counts as installed
// and is not rewritten.
bool is_own_statusline(const Json& document) {
  const Json* status_line = json_object_member(document, "statusLine");
  const std::string* command = status_line ? json_text(*status_line, "command") : nullptr;
  return command && contains_text(ascii_lower(*command), "mewlark-statusline");
}

// Declared ahead because install_statusline_wrapper calls it before its definition further down.
HookResult<bool> install_statusline_once(const StatuslineInstall& install);

}  // namespace

std::string_view statusline_script_name(CommandStyle style) {
  return style == CommandStyle::Windows ? "mewlark-statusline.ps1" : "mewlark-statusline.sh";
}

// The order is the order of preference. For /opt/m/bin it gives /opt/m/bin, then
// /opt/m/share/mewlark, then the extra folders.
std::vector<fs::path> statusline_search_dirs(const fs::path& exe_dir, std::span<const fs::path> extra_dirs) {
  std::vector<fs::path> dirs = {exe_dir, exe_dir.parent_path() / "share" / "mewlark"};
  dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
  return dirs;
}

// Gives "" when the executable's folder is unknown. When no folder holds the script, the result is
// the path beside the executable, so the installer's error can name a place.
std::string find_statusline_script_for(const std::optional<std::string>& own_executable, CommandStyle style,
                                       std::span<const fs::path> extra_dirs) {
  fs::path exe_dir = fs::path(own_executable.value_or("")).parent_path();
  if (exe_dir.empty()) return "";
  std::string_view name = statusline_script_name(style);
  for (const fs::path& dir : statusline_search_dirs(exe_dir, extra_dirs)) {
    fs::path candidate = dir / "helpers" / name;
    if (document_exists(candidate)) return candidate.string();
  }
  return (exe_dir / "helpers" / name).string();
}

std::string find_statusline_script() {
  return find_statusline_script_for(platform::process_table().own_executable_path(), native_command_style());
}

// The quotes keep a path with spaces as one argument. Naming sh as the program means the script
// needs no execute permission.
std::string statusline_command(std::string_view script_path, CommandStyle style) {
  if (style == CommandStyle::Windows) return fmt::format("powershell.exe -NoProfile -File \"{}\"", script_path);
  return "sh " + quote_posix(script_path);
}

fs::path statusline_backup_path(const fs::path& app_data_dir) {
  return app_data_dir / "runtime" / "statusline-previous.json";
}

StatuslineInstall StatuslineInstall::native() {
  return StatuslineInstall{user_profile_dir(), find_statusline_script(), ::mewlark::app_data_dir(), native_command_style()};
}

// True means the settings were written, false that our command was already there.
HookResult<bool> install_statusline_wrapper(const StatuslineInstall& install) {
  if (install.script_path.empty() || !document_exists(install.script_path)) {
    return std::unexpected(HookConfigError{
        HookConfigError::Kind::Refused,
        fmt::format("{} not found at expected path: {}", statusline_script_name(install.style), install.script_path)});
  }
  // The whole read, change and save is what gets repeated, so install_statusline_once must keep
  // nothing from an earlier attempt.
  return with_edit_retries([&] { return install_statusline_once(install); });
}

namespace {

HookResult<bool> install_statusline_once(const StatuslineInstall& install) {
  fs::path path = claude_settings_path(install.profile_dir);
  // Through the one editor, so that the record of what switching Claude Code on added keeps
  // fitting the file after this write too.
  static constexpr std::string_view kOwnRecords[] = {"env"};
  auto edit = HookDocumentEdit::open(path, read_claude_settings, install.app_data_dir, kOwnRecords, JsonGrammar::Strict);
  if (!edit) return std::unexpected(edit.error());
  // Points into edit, so changes made through it are what edit->save writes.
  Json* document = &edit->document();
  if (!document->is_object()) return std::unexpected(schema_error(kDocument, "settings root is not a JSON object"));
  // This must come before the backup: on a second run our own command would otherwise be stored as
  // the user's previous status line.
  if (is_own_statusline(*document)) return false;

  // The user's own status line is kept before ours replaces it.
  if (const Json* previous = json_member(*document, "statusLine")) {
    // A backup that fails ends the install here, with the settings file not yet written.
    if (auto kept = write_hooks_document(statusline_backup_path(install.app_data_dir), *previous, true); !kept) {
      return std::unexpected(kept.error());
    }
  }
  (*document)["statusLine"] =
      Json{{"command", statusline_command(install.script_path, install.style)}, {"type", "command"}};
  if (auto written = edit->save(true); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace

// Settings that cannot be read also give false, so false does not prove that the command is
// absent.
bool is_statusline_wrapper_installed(const fs::path& profile_dir) {
  auto document = read_document_strict(claude_settings_path(profile_dir));
  return document && is_own_statusline(*document);
}

}  // namespace mewlark::agents
