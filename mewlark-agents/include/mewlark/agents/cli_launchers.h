#pragma once
// Command launchers: the launcher scripts of the catalogued agents written into
// <LocalAppData>/Mewlark/bin, and that folder put on the user's PATH, by the install command; and
// the list of the catalogue that the settings page shows. The scripts, the PATH and the shells'
// start-up files each have a header of their own, included here.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/launcher_scripts.h"
#include "mewlark/agents/path_search.h"
#include "mewlark/agents/shell_startup.h"

namespace mewlark::agents {

// ---- List ----
// One entry of the list the settings page shows: a catalogue row, or the generic "Custom" last.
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
