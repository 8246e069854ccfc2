#pragma once
// The launcher mewlark-cli: runs one agent command as a tracked session, announced to the
// application with a UserPromptSubmit event before and a SessionEnd event after the child.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mewlark::hooks {

inline constexpr std::string_view kCliUsage =
    "usage: mewlark-cli [--agent Name] [--title Title] [--session-id Id] -- <command> [args...]";

struct LaunchOptions {
  std::optional<std::string> agent;
  std::optional<std::string> title;
  std::optional<std::string> session_id;
  std::string command;
  std::vector<std::string> args;
};

// The options, or the message to print before the usage line (empty for -h/--help).
std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string> args);

// The agent display name a command starts ("claude" gives "Claude", "mytool" gives "Mytool").
std::string infer_agent_name(std::string_view command);
// The session title both events carry.
std::string derive_prompt(const LaunchOptions& options, std::string_view working_directory);

// POSIX resolution: a command with a '/' as typed; else the first executable regular file of that
// name in a PATH folder (empty entries skipped); else the command as typed.
std::string resolve_program(const std::string& command, const std::optional<std::string>& path_var);


struct ChildResult {
  int exit_code = 127;       // the child's code, 128 + signal for a killed child
  std::optional<std::string> error;  // why it could not start
};
// Starts the program in our terminal with the two session variables and waits for it.
// SIGINT and SIGQUIT are ignored here while the child runs.
ChildResult run_child(const std::string& program, const std::string& command,
                      const std::vector<std::string>& args, const std::string& session_id,
                      const std::string& agent);

nlohmann::json build_cli_event(std::string_view event_name, std::string_view session_id,
                               std::string_view agent, std::string_view prompt, std::string_view cwd,
                               std::string_view command, const std::vector<std::string>& args,
                               std::optional<int32_t> exit_code);
// Adds the process-context keys the launcher can find for itself.
void add_process_context(nlohmann::json& event);

// The launcher's exit code for a child's code: clamped to 0..255.
int clamp_exit_code(int64_t code);

int cli_entry(int argc, char** argv);

}  // namespace mewlark::hooks
