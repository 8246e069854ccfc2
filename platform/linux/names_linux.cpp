#include "mewlark/platform/names.h"

#include <utility>

#include "mewlark/base/text.h"

namespace mewlark::platform {
namespace {

constexpr std::string_view kConsoleHost = "conhost.exe";
constexpr std::string_view kShell = "cmd.exe";

// Lower-cased Linux program name -> Windows-shaped name.
constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    // agents
    {"claude", "claude.exe"},
    {"codex", "codex.exe"},
    {"codex-x86_64-unknown-linux-musl", "codex.exe"},
    {"codex-aarch64-unknown-linux-musl", "codex.exe"},
    {"aider", "aider.exe"},
    {"aider-chat", "aider-chat.exe"},
    {"gemini", "gemini.exe"},
    // IDEs
    {"code", "Code.exe"},
    {"code-insiders", "Code - Insiders.exe"},
    {"cursor", "Cursor.exe"},
    {"idea", "idea64.exe"},
    {"idea.sh", "idea64.exe"},
    {"clion", "clion64.exe"},
    {"clion.sh", "clion64.exe"},
    {"rider", "rider64.exe"},
    {"rider.sh", "rider64.exe"},
    {"goland", "goland64.exe"},
    {"goland.sh", "goland64.exe"},
    {"pycharm", "pycharm64.exe"},
    {"pycharm.sh", "pycharm64.exe"},
    {"phpstorm", "phpstorm64.exe"},
    {"phpstorm.sh", "phpstorm64.exe"},
    {"webstorm", "webstorm64.exe"},
    {"webstorm.sh", "webstorm64.exe"},
    {"datagrip", "datagrip64.exe"},
    {"datagrip.sh", "datagrip64.exe"},
    {"dataspell", "dataspell64.exe"},
    {"dataspell.sh", "dataspell64.exe"},
    {"rustrover", "rustrover64.exe"},
    {"rustrover.sh", "rustrover64.exe"},
    {"studio", "studio64.exe"},
    {"studio.sh", "studio64.exe"},
    {"writerside", "writerside64.exe"},
    {"aqua", "aqua64.exe"},
    {"fleet", "fleet.exe"},
    // terminals with their own host kind
    {"wezterm", "wezterm.exe"},
    {"wezterm-gui", "wezterm-gui.exe"},
    // shells
    {"bash", kShell},
    {"zsh", kShell},
    {"fish", kShell},
    {"sh", kShell},
    {"dash", kShell},
    {"ksh", kShell},
    {"mksh", kShell},
    {"tcsh", kShell},
    {"csh", kShell},
    {"nu", kShell},
    {"pwsh", "pwsh.exe"},
    // X terminal emulators: the plain console host
    {"xterm", kConsoleHost},
    {"uxterm", kConsoleHost},
    {"gnome-terminal-server", kConsoleHost},
    {"gnome-terminal", kConsoleHost},
    {"konsole", kConsoleHost},
    {"kitty", kConsoleHost},
    {"alacritty", kConsoleHost},
    {"foot", kConsoleHost},
    {"footclient", kConsoleHost},
    {"xfce4-terminal", kConsoleHost},
    {"mate-terminal", kConsoleHost},
    {"lxterminal", kConsoleHost},
    {"qterminal", kConsoleHost},
    {"tilix", kConsoleHost},
    {"terminator", kConsoleHost},
    {"terminology", kConsoleHost},
    {"urxvt", kConsoleHost},
    {"rxvt", kConsoleHost},
    {"st", kConsoleHost},
    {"sakura", kConsoleHost},
    {"ptyxis", kConsoleHost},
    {"ghostty", kConsoleHost},
    {"guake", kConsoleHost},
    {"tilda", kConsoleHost},
    {"x-terminal-emulator", kConsoleHost},
};

std::optional<std::string_view> table_name(std::string_view lower) {
  for (const auto& [linux_name, windows_name] : kNames)
    if (linux_name == lower) return windows_name;
  return std::nullopt;
}

enum class Interpreter { None, Node, Python, Java };

Interpreter interpreter_of(std::string_view lower) {
  if (lower == "node" || lower == "nodejs" || lower == "bun" || lower == "deno") return Interpreter::Node;
  if (lower == "python" || lower == "pythonw" || lower.starts_with("python2") ||
      lower.starts_with("python3"))
    return Interpreter::Python;
  if (lower == "java") return Interpreter::Java;
  return Interpreter::None;
}

std::string_view basename_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The script an interpreter runs: the first argument after the program that is not an option.
// A python "-m module" or "-c code" has no script file.
std::optional<std::string_view> script_argument(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-m" || arg == "-c") return std::nullopt;
    if (arg.starts_with("-")) continue;
    return arg;
  }
  return std::nullopt;
}

std::string without_suffix(std::string name) {
  for (std::string_view suffix : {".js", ".mjs", ".cjs", ".py"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

std::optional<std::string> interpreted_program(Interpreter kind, const std::vector<std::string>& args) {
  if (kind == Interpreter::Java) {
    for (const auto& arg : args)
      if (arg == "com.intellij.idea.Main" || arg.starts_with("-Didea.paths.selector="))
        return std::string("idea64.exe");
    return std::nullopt;
  }
  auto script = script_argument(args);
  if (!script) return std::nullopt;
  const std::string lower_path = ascii_lower(*script);
  if (kind == Interpreter::Node) {
    if (lower_path.find("/@anthropic-ai/claude-code/") != std::string::npos) return std::string("claude.exe");
    if (lower_path.find("/@openai/codex/") != std::string::npos) return std::string("codex.exe");
    if (lower_path.find("/@google/gemini-cli/") != std::string::npos) return std::string("gemini.exe");
  }
  if (auto name = table_name(without_suffix(std::string(basename_of(lower_path)))))
    return std::string(*name);
  return std::nullopt;
}

std::string interpreter_name(Interpreter kind, std::string_view lower) {
  switch (kind) {
    case Interpreter::Node: return "node.exe";
    case Interpreter::Java: return "java.exe";
    case Interpreter::Python:
      if (lower.starts_with("python3")) return "python3.exe";
      if (lower == "pythonw") return "pythonw.exe";
      return "python.exe";
    case Interpreter::None: break;
  }
  return std::string(lower);
}

}  // namespace

bool exe_name_needs_command_line(std::string_view exe_name) {
  return interpreter_of(ascii_lower(exe_name)) != Interpreter::None;
}

std::string windows_exe_name(std::string_view exe_name, const std::vector<std::string>* command_line) {
  const std::string lower = ascii_lower(exe_name);
  if (lower.ends_with(".exe")) return std::string(exe_name);
  if (Interpreter kind = interpreter_of(lower); kind != Interpreter::None) {
    if (command_line)
      if (auto program = interpreted_program(kind, *command_line)) return *program;
    return interpreter_name(kind, lower);
  }
  if (auto name = table_name(lower)) return std::string(*name);
  // Programs started through a link keep their own name in argv[0] (Claude Code's native build
  // runs from a file named after its version).
  if (command_line && !command_line->empty())
    if (auto name = table_name(ascii_lower(basename_of((*command_line)[0])));
        name && (*name == "claude.exe" || *name == "codex.exe"))
      return std::string(*name);
  return std::string(exe_name);
}

std::string windows_exe_name_of(const ProcessTable& table, const ProcessEntry& entry) {
  if (!exe_name_needs_command_line(entry.name)) {
    if (auto name = table_name(ascii_lower(entry.name))) return std::string(*name);
    if (ascii_lower(entry.name).ends_with(".exe")) return entry.name;
  }
  auto args = table.command_line(entry.pid);
  return windows_exe_name(entry.name, args ? &*args : nullptr);
}

}  // namespace mewlark::platform
