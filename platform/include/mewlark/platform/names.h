#pragma once
// The platform's name table: the Windows-shaped executable name of a process, so that the rules
// above the platform layer (agent executables, terminal hosts, shells) are written once against
// names such as "claude.exe", "Code.exe" or "conhost.exe".
//
// On Linux: agents map to their Windows names ("claude" -> "claude.exe", a `node` running
// Claude Code's cli.js -> "claude.exe"), IDEs and terminals to theirs ("code" -> "Code.exe",
// "wezterm-gui" -> "wezterm-gui.exe", JetBrains launchers -> "idea64.exe", ...), POSIX shells
// to "cmd.exe" ("pwsh" stays "pwsh.exe"), and X terminal emulators (xterm, gnome-terminal-server,
// konsole, kitty, alacritty, foot, ...) to the plain console host "conhost.exe". Names that
// already end in ".exe" (scripted rows in tests) and names the table does not know are returned
// unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

// True when the executable alone does not tell the program (interpreters such as node, python
// or java, whose script or main class does): the command line is then needed.
bool exe_name_needs_command_line(std::string_view exe_name);

// What hosts a session: the kinds of terminal or editor a process chain can run in. The first six
// are known by their programs (`kHostPrograms`); Console and Unknown only by the rules that
// detect a host.
enum class TerminalHostKind : uint8_t {
  WindowsTerminal = 0,
  VsCode = 1,
  Cursor = 2,
  WezTerm = 3,
  JetBrains = 4,
  ConEmu = 5,
  Console = 6,
  Unknown = 7,
};

// The kind's key: "windows-terminal", "vscode", "cursor", "wezterm", "jetbrains", "conemu",
// "conhost-direct" or "unknown". The key is the only form in which a kind leaves the program (the
// session's `hostKind`, log fields, the IDE bridge's request documents and folders).
constexpr std::string_view host_kind_key(TerminalHostKind kind) {
  switch (kind) {
    case TerminalHostKind::WindowsTerminal: return "windows-terminal";
    case TerminalHostKind::VsCode: return "vscode";
    case TerminalHostKind::Cursor: return "cursor";
    case TerminalHostKind::WezTerm: return "wezterm";
    case TerminalHostKind::JetBrains: return "jetbrains";
    case TerminalHostKind::ConEmu: return "conemu";
    case TerminalHostKind::Console: return "conhost-direct";
    case TerminalHostKind::Unknown: return "unknown";
  }
  return "unknown";  // not reached: every kind has its case
}

// The key of a kind that may be absent, for records that write "none" then.
constexpr std::optional<std::string_view> host_kind_key(const std::optional<TerminalHostKind>& kind) {
  if (!kind) return std::nullopt;
  return host_kind_key(*kind);
}

struct HostProgram {
  std::string_view exe;  // the Windows-shaped executable name, lower case, compared whole
  TerminalHostKind kind;
  // The hook relay's search for the Windows Terminal above it stops at this program (and finds
  // none unless it is the Terminal itself). The relay's list is older and shorter than the
  // application's: it never took the JetBrains launchers without "64" ("idea.exe", "clion.exe",
  // ...), Fleet or Writerside. Its search only asks whether the session runs in a Windows
  // Terminal, and stopping early there would change what the relay reports for chains that run
  // through those programs, so it keeps its own list.
  bool ends_relay_search = true;
};

// The host programs of the terminal layer's classification and of the relay's search.
inline constexpr HostProgram kHostPrograms[] = {
    {"windowsterminal.exe", TerminalHostKind::WindowsTerminal},
    {"code.exe", TerminalHostKind::VsCode},
    {"code-insiders.exe", TerminalHostKind::VsCode},
    {"code - insiders.exe", TerminalHostKind::VsCode},
    {"cursor.exe", TerminalHostKind::Cursor},
    {"wezterm.exe", TerminalHostKind::WezTerm},
    {"wezterm-gui.exe", TerminalHostKind::WezTerm},
    {"idea.exe", TerminalHostKind::JetBrains, false},
    {"idea64.exe", TerminalHostKind::JetBrains},
    {"clion.exe", TerminalHostKind::JetBrains, false},
    {"clion64.exe", TerminalHostKind::JetBrains},
    {"rider.exe", TerminalHostKind::JetBrains, false},
    {"rider64.exe", TerminalHostKind::JetBrains},
    {"fleet.exe", TerminalHostKind::JetBrains, false},
    {"goland.exe", TerminalHostKind::JetBrains, false},
    {"goland64.exe", TerminalHostKind::JetBrains},
    {"aqua64.exe", TerminalHostKind::JetBrains},
    {"pycharm.exe", TerminalHostKind::JetBrains, false},
    {"pycharm64.exe", TerminalHostKind::JetBrains},
    {"phpstorm.exe", TerminalHostKind::JetBrains, false},
    {"phpstorm64.exe", TerminalHostKind::JetBrains},
    {"webstorm.exe", TerminalHostKind::JetBrains, false},
    {"webstorm64.exe", TerminalHostKind::JetBrains},
    {"datagrip.exe", TerminalHostKind::JetBrains, false},
    {"datagrip64.exe", TerminalHostKind::JetBrains},
    {"dataspell.exe", TerminalHostKind::JetBrains, false},
    {"dataspell64.exe", TerminalHostKind::JetBrains},
    {"rustrover.exe", TerminalHostKind::JetBrains, false},
    {"rustrover64.exe", TerminalHostKind::JetBrains},
    {"studio64.exe", TerminalHostKind::JetBrains},
    {"writerside64.exe", TerminalHostKind::JetBrains, false},
    {"conemu.exe", TerminalHostKind::ConEmu},
    {"conemu64.exe", TerminalHostKind::ConEmu},
};

// A shell's Windows-shaped name, lower case: "cmd.exe" (every POSIX shell), "pwsh.exe" or
// "powershell.exe".
constexpr bool is_shell_exe(std::string_view windows_name) {
  return windows_name == "cmd.exe" || windows_name == "pwsh.exe" || windows_name == "powershell.exe";
}

// A shell that leads its terminal's session: its pid is its session's id, it has a controlling
// terminal, and its program is a shell by the table above. It is what a terminal started in a
// tab or window (or `login`, `su -`, `setsid -c` for one), the user's own, never an agent. False
// when the backend cannot tell.
bool is_terminal_session_shell(const ProcessTable& table, Pid pid);

// The Windows-shaped name of a process running `exe_name` with the given arguments (the program
// first; may be null or empty when unknown).
std::string windows_exe_name(std::string_view exe_name, const std::vector<std::string>* command_line);

// The Windows-shaped name of a process-table entry; reads the command line only when needed.
std::string windows_exe_name_of(const ProcessTable& table, const ProcessEntry& entry);

// Whether the Windows-shaped name of a process running `exe_name` can be one for which `wanted`
// (given the ASCII lower-case name) holds, decided from the executable name alone: a scan uses it
// to read the command line of only those processes that can matter to it.
bool windows_exe_name_may_be(std::string_view exe_name, const std::function<bool(std::string_view)>& wanted);

// What the user knows a terminal emulator or editor by ("xterm", "GNOME Terminal", "Konsole",
// "VS Code", "PyCharm", ...): the Windows-shaped names above serve the rules only. nullopt for
// any other program (shells, agents, interpreters running something else) and for names that
// already end in ".exe". Reads the entry's command line only for interpreters.
std::optional<std::string> program_display_name_of(const ProcessTable& table, const ProcessEntry& entry);

// How a terminal program's windows show its terminals: what tells which of them a key sent to one
// of its windows reaches.
enum class TerminalPanes : uint8_t {
  // Not known to tell: any program this table does not know, and terminals whose window title
  // does not follow the active tab or pane (Terminator titles its window after whichever of its
  // terminals retitled itself last; Konsole shows its own tab names, not the titles terminals set).
  Unknown,
  // One terminal per window, no tabs or panes (xterm, Alacritty, foot).
  OnePerWindow,
  // Tabs or panes, and the window's title is the title of the active one, which its program sets
  // (kitty, GNOME Terminal, Xfce Terminal, Tilix, WezTerm).
  ActiveInTitle,
};

// What a process is, as a terminal (its arguments read for interpreters).
TerminalPanes terminal_panes_of(const ProcessTable& table, const ProcessEntry& entry);

// The terminal name a session shows for what its helper program reported: unchanged, but for
// none at all and for a Windows program this platform does not run ("Windows Terminal", which
// the relay names for every Claude Code session): then only what is known, "Terminal".
std::string reported_terminal_label(std::string_view reported);

}  // namespace mewlark::platform
