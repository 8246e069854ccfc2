/*
 * Translates Linux process names into the Windows-shaped names that the rules expect, and gives
 * terminals and editors a display name and a hint about their panes. Both jobs rest on one table
 * keyed by lower-cased program name. When the process is an interpreter such as node or python,
 * its name says little, so the command line is searched for the script and the script's name is
 * looked up instead. The process-table functions fetch a command line only when the name alone
 * does not settle the answer, and then hand over to the functions that work on plain strings.
 */
#include "mewlark/platform/names.h"

#include <utility>

#include "mewlark/base/text.h"

namespace mewlark::platform {
namespace {

// Many rows share these two names, so the Windows-shaped name alone cannot tell one terminal or
// shell from another; for terminals, the display name and the panes value keep the difference.
constexpr std::string_view kConsoleHost = "conhost.exe";
constexpr std::string_view kShell = "cmd.exe";

// Lower-cased Linux program name -> Windows-shaped name for the rules, and for terminals and
// editors the name their users know them by.
struct Name {
  std::string_view linux_name;
  std::string_view windows_name;
  // Empty means there is no name to show, and display_name_of then returns nullopt.
  std::string_view display_name = {};
  TerminalPanes panes = TerminalPanes::Unknown;
};
constexpr TerminalPanes kOnePerWindow = TerminalPanes::OnePerWindow;
constexpr TerminalPanes kActiveInTitle = TerminalPanes::ActiveInTitle;
// Keys must be in lower case, because lookups compare them exactly with a lower-cased name. The
// Windows-shaped names keep their capitals, as in "Code.exe", so windows_exe_name_may_be lowers
// them before it asks its predicate.
constexpr Name kNames[] = {
    // agents
    {"claude", "claude.exe"},
    {"codex", "codex.exe"},
    {"codex-x86_64-unknown-linux-musl", "codex.exe"},
    {"codex-aarch64-unknown-linux-musl", "codex.exe"},
    {"aider", "aider.exe"},
    {"aider-chat", "aider-chat.exe"},
    {"gemini", "gemini.exe"},
    // IDEs
    {"code", "Code.exe", "VS Code"},
    {"code-insiders", "Code - Insiders.exe", "VS Code Insiders"},
    {"cursor", "Cursor.exe", "Cursor"},
    {"idea", "idea64.exe", "IntelliJ IDEA"},
    {"idea.sh", "idea64.exe", "IntelliJ IDEA"},
    {"clion", "clion64.exe", "CLion"},
    {"clion.sh", "clion64.exe", "CLion"},
    {"rider", "rider64.exe", "Rider"},
    {"rider.sh", "rider64.exe", "Rider"},
    {"goland", "goland64.exe", "GoLand"},
    {"goland.sh", "goland64.exe", "GoLand"},
    {"pycharm", "pycharm64.exe", "PyCharm"},
    {"pycharm.sh", "pycharm64.exe", "PyCharm"},
    {"phpstorm", "phpstorm64.exe", "PhpStorm"},
    {"phpstorm.sh", "phpstorm64.exe", "PhpStorm"},
    {"webstorm", "webstorm64.exe", "WebStorm"},
    {"webstorm.sh", "webstorm64.exe", "WebStorm"},
    {"datagrip", "datagrip64.exe", "DataGrip"},
    {"datagrip.sh", "datagrip64.exe", "DataGrip"},
    {"dataspell", "dataspell64.exe", "DataSpell"},
    {"dataspell.sh", "dataspell64.exe", "DataSpell"},
    {"rustrover", "rustrover64.exe", "RustRover"},
    {"rustrover.sh", "rustrover64.exe", "RustRover"},
    {"studio", "studio64.exe", "Android Studio"},
    {"studio.sh", "studio64.exe", "Android Studio"},
    {"writerside", "writerside64.exe", "Writerside"},
    {"aqua", "aqua64.exe", "Aqua"},
    {"fleet", "fleet.exe", "Fleet"},
    // terminals with their own host kind
    {"wezterm", "wezterm.exe", "WezTerm", kActiveInTitle},
    {"wezterm-gui", "wezterm-gui.exe", "WezTerm", kActiveInTitle},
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
    {"xterm", kConsoleHost, "xterm", kOnePerWindow},
    {"uxterm", kConsoleHost, "xterm", kOnePerWindow},
    {"gnome-terminal-server", kConsoleHost, "GNOME Terminal", kActiveInTitle},
    {"gnome-terminal", kConsoleHost, "GNOME Terminal", kActiveInTitle},
    {"konsole", kConsoleHost, "Konsole"},
    {"kitty", kConsoleHost, "kitty", kActiveInTitle},
    {"alacritty", kConsoleHost, "Alacritty", kOnePerWindow},
    {"foot", kConsoleHost, "foot", kOnePerWindow},
    {"footclient", kConsoleHost, "foot", kOnePerWindow},
    {"xfce4-terminal", kConsoleHost, "Xfce Terminal", kActiveInTitle},
    {"mate-terminal", kConsoleHost, "MATE Terminal"},
    {"lxterminal", kConsoleHost, "LXTerminal"},
    {"qterminal", kConsoleHost, "QTerminal"},
    {"tilix", kConsoleHost, "Tilix", kActiveInTitle},
    {"terminator", kConsoleHost, "Terminator"},
    {"terminology", kConsoleHost, "Terminology"},
    {"urxvt", kConsoleHost, "urxvt"},
    {"rxvt", kConsoleHost, "rxvt"},
    {"st", kConsoleHost, "st"},
    {"sakura", kConsoleHost, "Sakura"},
    {"ptyxis", kConsoleHost, "Ptyxis"},
    {"ghostty", kConsoleHost, "Ghostty"},
    {"guake", kConsoleHost, "Guake"},
    {"tilda", kConsoleHost, "Tilda"},
    {"x-terminal-emulator", kConsoleHost, "Terminal"},
};

// The pointer refers to the static table and stays valid for the whole run; null means that no row
// matches.
const Name* table_row(std::string_view lower) {
  for (const auto& row : kNames)
    if (row.linux_name == lower) return &row;
  return nullptr;
}

std::optional<std::string_view> table_name(std::string_view lower) {
  if (const Name* row = table_row(lower)) return row->windows_name;
  return std::nullopt;
}

enum class Interpreter { None, Node, Python, Java };

// Expects a lower-cased name. Versioned Python names match by prefix, so "python3.12" counts as
// Python, while the node and java names must match in full.
Interpreter interpreter_of(std::string_view lower) {
  if (lower == "node" || lower == "nodejs" || lower == "bun" || lower == "deno") return Interpreter::Node;
  if (lower == "python" || lower == "pythonw" || lower.starts_with("python2") ||
      lower.starts_with("python3"))
    return Interpreter::Python;
  if (lower == "java") return Interpreter::Java;
  return Interpreter::None;
}

// The result is a view into the argument, so the string behind it must outlive its use. A path
// without a slash comes back whole.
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

// Removes at most one suffix, so "guake.py" becomes "guake". A name that consists of the suffix
// alone is kept, as removing it would leave nothing to look up.
std::string without_suffix(std::string name) {
  for (std::string_view suffix : {".js", ".mjs", ".cjs", ".py"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.erase(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

// Gives the Windows-shaped name of the program behind an interpreter, or nullopt when the
// arguments do not reveal a known one. Java has no script to look at, so a main class or a
// property among its arguments decides.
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
    // The package folder is checked before the file name, since a script called something like
    // "cli.js" would find no row in the table.
    if (lower_path.find("/@anthropic-ai/claude-code/") != std::string::npos) return std::string("claude.exe");
    if (lower_path.find("/@openai/codex/") != std::string::npos) return std::string("codex.exe");
    if (lower_path.find("/@google/gemini-cli/") != std::string::npos) return std::string("gemini.exe");
  }
  // For "python3 /usr/bin/guake" the base name is "guake", whose row gives "conhost.exe".
  if (auto name = table_name(without_suffix(std::string(basename_of(lower_path)))))
    return std::string(*name);
  return std::nullopt;
}

// The fallback when the script is unknown. Versions are folded together: "python3.12" becomes
// "python3.exe" and "python2.7" becomes "python.exe".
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

// True means the name alone does not identify the program, so the command line should be fetched
// before asking for its Windows-shaped name.
bool exe_name_needs_command_line(std::string_view exe_name) {
  return interpreter_of(ascii_lower(exe_name)) != Interpreter::None;
}

// Decides in a fixed order: a name that already ends in ".exe" is returned with its case intact,
// then interpreters are resolved through their script, then the table is asked, and argv[0] comes
// last. A null command line is allowed and merely skips the steps that need it.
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
  // Also reached when argv[0] names some other row: an unknown program started as "bash" keeps its
  // own name, since only the two agents are accepted from there.
  return std::string(exe_name);
}

// Tries the answers that need no command line first, and reads it only for interpreters and
// unknown names. The table is asked before the ".exe" test here, the reverse of windows_exe_name;
// both give the same result as long as no table key ends in ".exe".
std::string windows_exe_name_of(const ProcessTable& table, const ProcessEntry& entry) {
  if (!exe_name_needs_command_line(entry.name)) {
    if (auto name = table_name(ascii_lower(entry.name))) return std::string(*name);
    if (ascii_lower(entry.name).ends_with(".exe")) return entry.name;
  }
  auto args = table.command_line(entry.pid);
  // Only a pointer is passed on, so args has to stay alive until the call returns.
  return windows_exe_name(entry.name, args ? &*args : nullptr);
}

// True for a shell that leads its own session on a terminal. With session 500, process 500 passes
// the first test, but its child 501 in the same session does not. A missing terminal number or 0
// also fails, and the name is resolved only after these checks.
bool is_terminal_session_shell(const ProcessTable& table, Pid pid) {
  const auto groups = table.groups(pid);
  if (!groups || groups->session != pid || !groups->terminal_number || *groups->terminal_number == 0) return false;
  const auto entry = table.entry(pid);
  return entry && is_shell_exe(ascii_lower(windows_exe_name_of(table, *entry)));
}

// A quick filter to run before the costlier lookup: false rules the process out, while true only
// means that the full name may match. The predicate is given lower-cased names.
bool windows_exe_name_may_be(std::string_view exe_name, const std::function<bool(std::string_view)>& wanted) {
  // The same decisions as windows_exe_name_of, without the command line.
  const std::string lower = ascii_lower(exe_name);
  if (interpreter_of(lower) != Interpreter::None) return true;  // the script decides
  if (auto name = table_name(lower)) return wanted(ascii_lower(*name));
  if (lower.ends_with(".exe")) return wanted(lower);
  // Unknown programs keep their name unless argv[0] names one of the two agents.
  return wanted(lower) || wanted("claude.exe") || wanted("codex.exe");
}

namespace {

// The row of the program a process runs: terminals written in Python (Terminator, Guake) run as
// their interpreter, and their script names them.
const Name* program_row(std::string_view exe_name, const std::vector<std::string>* command_line) {
  // Java is not resolved through its arguments here; it goes to the table under its own name,
  // finds no row and yields null.
  const std::string lower = ascii_lower(exe_name);
  std::string program = lower;
  if (Interpreter kind = interpreter_of(lower); kind == Interpreter::Node || kind == Interpreter::Python) {
    if (!command_line) return nullptr;
    auto script = script_argument(*command_line);
    if (!script) return nullptr;
    // The lower-cased path is a temporary that lives to the end of this statement, so the base
    // name is copied into a string before it goes.
    program = without_suffix(std::string(basename_of(ascii_lower(*script))));
  }
  return table_row(program);
}

// Skips reading the command line unless the process is an interpreter, where the null pointer
// would otherwise hide the script.
const Name* program_row_of(const ProcessTable& table, const ProcessEntry& entry) {
  if (!exe_name_needs_command_line(entry.name)) return program_row(entry.name, nullptr);
  auto args = table.command_line(entry.pid);
  return program_row(entry.name, args ? &*args : nullptr);
}

// A missing row and a row without a display name, such as the one for "bash", both give nullopt.
std::optional<std::string> display_name_of(const Name* row) {
  if (!row || row->display_name.empty()) return std::nullopt;
  return std::string(row->display_name);
}

}  // namespace

std::optional<std::string> program_display_name_of(const ProcessTable& table, const ProcessEntry& entry) {
  return display_name_of(program_row_of(table, entry));
}

// No row and a row that leaves panes at its default look the same to the caller: both are Unknown.
TerminalPanes terminal_panes_of(const ProcessTable& table, const ProcessEntry& entry) {
  const Name* row = program_row_of(table, entry);
  return row ? row->panes : TerminalPanes::Unknown;
}

// An empty report and "Windows Terminal" both become the neutral "Terminal"; other labels pass
// through unchanged.
std::string reported_terminal_label(std::string_view reported) {
  if (reported.empty() || reported == "Windows Terminal") return "Terminal";
  return std::string(reported);
}

}  // namespace mewlark::platform
