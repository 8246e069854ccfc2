#pragma once
// Process inspection under terminal location (the host programs of the session's place): process
// times, ancestor chains, executable names, the hosting terminal or IDE of a process chain,
// command lines, environment variables of other processes and console windows.
//
// Every call reads live state through the platform layer and keeps nothing (but the names of live
// processes behind `detect_terminal_host_cached`); no call fails with an error: a platform failure
// gives an absent result, an empty list, false or `Unknown`.
// Executable names are the platform's Windows-shaped names (see mewlark/platform/names.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/platform/windows.h"

namespace mewlark::terminal {

using platform::Pid;
using platform::WindowHandle;
// The process itself first, then its parent, grandparent and so on outward.
using PidChain = std::vector<Pid>;

using platform::host_kind_key;
using platform::TerminalHostKind;

struct ProcessTimes {
  uint64_t created_ms = 0;  // Unix milliseconds
  uint64_t cpu_ms = 0;      // kernel plus user time
};

struct HostDetection {
  TerminalHostKind kind = TerminalHostKind::Unknown;
  std::optional<Pid> pid;  // never set for Unknown, always set otherwise
};

// Longest chain built here: the process and 32 ancestors.
inline constexpr size_t kMaxChainAncestors = 32;

std::optional<ProcessTimes> process_times(Pid pid);
// At least the pid itself; stops at a missing process, parent 0, a repeated pid or 32 ancestors.
PidChain ancestor_pid_chain(Pid pid);
// Names in the order of the pids, as the platform gives them; pids not found are left out.
std::vector<std::string> exe_names_of_pids(std::span<const Pid> pids);
// True when an ancestor (an entry after the first) runs one of the names (any letter case).
bool chain_has_exe(std::span<const Pid> chain, std::span<const std::string_view> names);
// Whole-name lookup of a lower-cased executable name; never Console or Unknown.
std::optional<TerminalHostKind> classify_host_exe(std::string_view lower_exe_name);
// The innermost recognised terminal or IDE (a run of nested VS Code or Cursor processes gives
// the outermost of the run); else the innermost console host ("conhost.exe", which terminal
// emulators are named as); else the outermost shell; else Unknown.
HostDetection detect_terminal_host(std::span<const Pid> chain);
// The same answer, remembering what each pid of the chain runs for as long as that very process
// lives (a pid that now names another process is read again), so that the chains of one terminal,
// which differ only in the relay's own pid, cost no /proc reads for the rest. For the pipe, which
// detects the host of every event.
HostDetection detect_terminal_host_cached(std::span<const Pid> chain);
// "cmd.exe", "pwsh.exe", "powershell.exe", "conhost.exe", "openconsole.exe", "wezterm.exe",
// "wezterm-gui.exe", exactly (callers lower-case first).
bool is_shell_or_console_host_exe(std::string_view exe_name);

// Splits at runs of Unicode white space and strips every leading and trailing ' and " from each
// piece; empty pieces are dropped.
std::vector<std::string> command_line_tokens(std::string_view command_line);
// As `command_line_tokens`, keeping pieces that were only quotes as empty tokens.
std::vector<std::string> command_line_tokens_keep_empty(std::string_view command_line);

// The process's command line as one text: arguments joined by a blank, an argument holding white
// space (or nothing) put in double quotes.
std::optional<std::string> read_process_command_line(Pid pid);
// One variable of another process's environment, untrimmed.
std::optional<std::string> read_process_env_var(Pid pid, std::string_view name);

// The console (terminal) window the process is attached to. On Linux: the top-level window named
// by the process's WINDOWID variable, only when the process's DISPLAY is ours (window ids are per
// display) and the window belongs to a process of `chain` (the process's ancestors: a WINDOWID
// inherited from a terminal the process does not run in names someone else's window). An empty
// chain is read here.
std::optional<WindowHandle> console_window_of_pid(Pid pid, std::span<const Pid> chain = {});

// True when the running executable's stem is "mewlark-app" (ASCII case-insensitively).
bool is_app_executable();

// True when two X display names ("host:number.screen") name the same display; an empty host and
// "unix" both mean this machine's local socket.
bool same_x_display(std::string_view a, std::string_view b);

}  // namespace mewlark::terminal
