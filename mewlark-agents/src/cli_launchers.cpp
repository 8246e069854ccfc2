// The install command (launchers written, their folder put on the process's and the user's PATH)
// and the list of the catalogue.
#include "mewlark/agents/cli_launchers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "mewlark/base/env.h"
#include "mewlark/base/env_system.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/process_table.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

// Stops at the first file that fails. Files written before it stay as they are, so after an error
// the folder can hold a mix of new and earlier launchers.
std::expected<void, std::string> write_launchers(const fs::path& dir, const std::vector<LauncherFile>& files,
                                                 CommandStyle style) {
  for (const LauncherFile& file : files) {
    const fs::path path = dir / file.name;
    if (auto written = write_file_atomic(path, file.text); !written) return std::unexpected(written.error());
    if (style == CommandStyle::Posix) {
      std::error_code ec;
      // Without an options argument this replaces the whole mode instead of adding to it. The
      // result is 0755: the owner may write, and everyone may read and run the launcher.
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                      ec);
      if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
  }
  return {};
}

// Deletes the launchers that retired_launcher_names lists for this style. A name that is not in
// the folder counts as done, so a repeated install passes here; any other error, such as a denied
// delete, ends the install.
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
  namespace key = record_keys::ai_cli_tool;
  return Json{{key::label, tool.label},     {key::script, tool.script},   {key::agent, tool.agent},
              {key::command, tool.command}, {key::args, tool.args},       {key::wrapper, tool.wrapper},
              {key::installed, tool.installed}};
}

// Fills the context for the running system. install_cli_launchers tests both callbacks before
// calling them, so a context built without them still writes the launchers and leaves that side of
// PATH alone.
LauncherContext LauncherContext::native() {
  LauncherContext context;
  context.bin_dir = helper_bin_dir();
  context.cli_path = cli_launcher_path();
  context.style = native_command_style();
  context.set_process_path = [](std::string value) {
    // The override is made only when the current environment is a SystemEnv. With another
    // implementation the cast gives null and the call does nothing.
    if (auto* system = dynamic_cast<SystemEnv*>(&env())) system->set_override("PATH", std::move(value));
  };
  // The platform's own form: the user PATH on Windows, the shells' start-up files elsewhere.
  if (context.style == CommandStyle::Windows)
    context.update_user_path = update_windows_user_path;
  else
    context.update_user_path = [](const fs::path& dir) { return ensure_shell_path_lines(ShellHome::native(), dir); };
  return context;
}

fs::path helper_bin_dir() { return local_app_data_dir() / "Mewlark" / "bin"; }

// Takes the relay's path, cuts its file name off by length and puts the launcher's name there, so
// both programs are expected in one folder. This relies on helper_path_for ending its result in
// helper_file_name(style). On Windows, a relay path made of "C:\Apps\" and that name gives
// "C:\Apps\mewlark-cli.exe".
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

// Gives one entry for each catalogue row, in catalogue order, then the "Custom" entry. Nothing is
// cached: each call looks at the disk again.
std::vector<AiCliTool> list_ai_cli_tools(const LauncherContext& context) {
  std::vector<AiCliTool> tools;
  for (const AiCliToolRow& row : AI_CLI_TOOLS) {
    // Either lookup is enough, so a tool that is missing from PATH still counts as installed when
    // existing_known_install finds it.
    bool installed = find_on_path(row.command, context.style) || existing_known_install(row.command);
    tools.push_back({std::string(row.label), std::string(row.alias), std::string(row.agent), std::string(row.command),
                     row_arguments(row), fmt::format("mewlark-{}", row.alias), installed});
  }
  bool generic = false;
  // The names of all styles are tried whatever context.style is, and one regular file among them
  // is enough. A lookup error counts as not there.
  for (std::string_view name : {"mewlark-ai.cmd", "mewlark-ai.ps1", "mewlark-ai"}) {
    std::error_code ec;
    generic = generic || fs::is_regular_file(context.bin_dir / name, ec);
  }
  // This entry has no command of its own to search for, so its installed flag tells whether our
  // generic launcher is in the bin folder.
  tools.push_back({"Custom", "ai", "Custom", "", {}, "mewlark-ai", generic});
  return tools;
}

// The files come first and PATH last, so a failed write leaves both PATHs as they were. Nothing is
// rolled back: after an error the steps already done stay, and a later call writes the same files
// again.
std::expected<LauncherInstall, std::string> install_cli_launchers(const LauncherContext& context) {
  // Checked before anything is written, because each launcher text is built from cli_path and
  // would otherwise point at a program that is not there.
  if (!document_exists(fs::path(context.cli_path))) {
    return std::unexpected(fmt::format("mewlark-cli launcher not found at {}", context.cli_path));
  }
  const fs::path& dir = context.bin_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));

  if (auto written = write_launchers(dir, generic_launcher_files(context.style, context.cli_path), context.style); !written) {
    return std::unexpected(written.error());
  }
  if (auto removed = remove_retired_launchers(dir, context.style); !removed) return std::unexpected(removed.error());
  for (const AiCliToolRow& row : AI_CLI_TOOLS) {
    // The executable is looked up at install time, so the launcher text is built from what this
    // search found now; another install repeats the search.
    const std::string exe = resolve_executable(row.command, context.style);
    if (auto written = write_launchers(dir, row_launcher_files(context.style, context.cli_path, row, exe), context.style);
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
  // Done even when the process PATH already had the folder, since the two are separate: an earlier
  // install may have set the one and failed on the other.
  if (context.update_user_path) {
    auto user = context.update_user_path(dir);
    if (!user) {
      // The Windows runner already words its error; other failures are the system's text.
      const std::string& error = user.error();
      return std::unexpected(error.starts_with("failed to update user PATH")
                                 ? error
                                 : fmt::format("failed to update user PATH: {}", error));
    }
    // True when either side needed the folder. If the process PATH had it but the user PATH was
    // just extended, the result is still true.
    path_changed = path_changed || *user;
  }
  MK_INFO("mewlark_app_lib", "AI CLI launchers installed", log::display("path", dir), log::boolean("path_changed", path_changed));
  return LauncherInstall{dir, path_changed};
}

}  // namespace mewlark::agents
