#pragma once
// The catalogue of command-line agents and the launcher scripts written for them: one short command
// per agent ("mewlark-claude", ...) that runs it through mewlark-cli as a tracked session, with a
// shim of the earlier product's name beside each. Windows gets PowerShell and cmd scripts, POSIX
// systems sh scripts; every text is a pure function of its inputs.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_documents.h"
#include "mewlark/base/agent_kind.h"

namespace mewlark::agents {

struct AiCliToolRow {
  std::string_view label;
  std::string_view alias;
  std::string_view agent;  // the card's agent (an agent of the agent table by its display name)
  std::string_view command;
  std::span<const std::string_view> args;
};

inline constexpr std::array<std::string_view, 1> kCopilotArgs = {"copilot"};

inline constexpr std::array<AiCliToolRow, 18> AI_CLI_TOOLS = {{
    {"Claude Code", "claude", agent_info(AgentKind::Claude).display, "claude", {}},
    {"Claude Code", "claude-code", agent_info(AgentKind::Claude).display, "claude", {}},
    {"Codex", "codex", agent_info(AgentKind::Codex).display, "codex", {}},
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
    {"Cursor", "cursor", agent_info(AgentKind::Cursor).display, "cursor", {}},
    {"Qwen Code", "qwen", "Qwen", "qwen", {}},
    {"Qwen Code", "qwen-code", "Qwen", "qwen", {}},
}};

// Launchers of the earlier product name forward to ours.
inline constexpr std::array<std::string_view, 1> LEGACY_LAUNCHER_PREFIXES = {"tindrel"};
// Launchers of these names (either prefix, either form) are deleted at every install.
inline constexpr std::array<std::string_view, 3> RETIRED_LAUNCHERS = {"aider", "gemini", "gemini-cli"};

// The extra arguments of a catalogue row.
std::vector<std::string> row_arguments(const AiCliToolRow& row);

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
// The generic launcher ("mewlark-ai") and its shims.
std::vector<LauncherFile> generic_launcher_files(CommandStyle style, std::string_view cli_path);
// The launcher of one catalogue row and its shims; `exe` is what it calls.
std::vector<LauncherFile> row_launcher_files(CommandStyle style, std::string_view cli_path, const AiCliToolRow& row,
                                             std::string_view exe);
// The file names of RETIRED_LAUNCHERS for the style, in deletion order.
std::vector<std::string> retired_launcher_names(CommandStyle style);

}  // namespace mewlark::agents
