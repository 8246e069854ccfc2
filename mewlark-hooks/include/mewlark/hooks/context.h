#pragma once
// The process and terminal context both helper programs attach to their pipe messages
// (`mewlark_pid_chain`, `mewlark_console_title`, `mewlark_wt_pid`, ...), and the console-title
// stamp of a session.

#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/platform/process_table.h"
#include "mewlark/platform/windows.h"

namespace mewlark::hooks {

using platform::Pid;
using platform::WindowHandle;

// The processes one run asks about, each read from the process table once: the pid chain and the
// terminal host walk go up the same ancestors, and a helper starts on every hook event.
class ProcessLookup {
 public:
  // nullptr when the process does not exist (any more).
  const platform::ProcessEntry* entry(Pid pid);
  // host_exe_name of the process's entry.
  const std::string& host_exe_name(const platform::ProcessEntry& entry);

 private:
  std::map<Pid, std::optional<platform::ProcessEntry>> entries_;
  std::map<Pid, std::string> host_names_;
};

// Our own process id, then its parent, grandparent and so on: at most 32 ancestors, stopping at
// a missing entry, parent id 0 or a loop.
std::vector<Pid> pid_chain(ProcessLookup& lookup);

// The process that ran this hook, as it is now: our nearest ancestor in `chain` (our own pid first)
// that is not a shell (an agent runs its hook command through one, which mostly exec's us); for an
// agent that is itself a shell script, the job its terminal's shell started for it. Only processes
// that read the session's terminal count: the terminal itself (the program holding it: an
// emulator, tmux, vim's `:terminal`, `script`) and everything above it never do, nor does the
// shell leading the terminal's session.
// The application knows the session's agent by it: a process that later holds its pid without
// its start time, or runs another program, is not the agent. nullopt when none is found.
std::optional<platform::ProcessIdentity> hook_runner(ProcessLookup& lookup, std::span<const Pid> chain);
// The process running this program, as it is now (the launcher stands in for the agent it runs).
std::optional<platform::ProcessIdentity> own_process_identity();
// `mewlark_agent`: {"pid": ..., "start_ms": ... (when known), "program": ...}.
nlohmann::json agent_context(const platform::ProcessIdentity& agent);

// The Windows-shaped executable name of a process, lower-cased ("code" gives "code.exe",
// "WindowsTerminal.exe" gives "windowsterminal.exe"), from the platform's name table. The names
// it is compared with are ASCII, so ASCII lower-casing is all it takes.
std::string host_exe_name(const platform::ProcessEntry& entry);

struct TerminalHost {
  Pid pid = 0;
  std::optional<WindowHandle> window;
};
// The Windows Terminal process above us, found by walking parents (at most 64 steps, stopping at
// IDE and other terminal hosts). When the walk finds none and `foreground_fallback` is set, the
// foreground window counts when it belongs to a Windows Terminal process.
std::optional<TerminalHost> find_windows_terminal(bool foreground_fallback, ProcessLookup& lookup);

// The console title trimmed of white space; nullopt when unreadable or empty.
std::optional<std::string> read_console_title();

// "[mk-" + the first 8 characters of the session id + "]".
std::string session_title_stamp(std::string_view session_id);

// An environment variable that is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(std::string_view name);

// WEZTERM_PANE when set and valid UTF-8, the empty text included (as the "hook fired" record
// shows it). The one reading of the variable.
std::optional<std::string> wezterm_pane_variable();
// WezTerm's pane and GUI socket we run in, from WEZTERM_PANE and WEZTERM_UNIX_SOCKET, each when
// set, valid UTF-8 and not empty (reported unchanged, not trimmed).
struct WezTermHandles {
  std::optional<std::string> pane;
  std::optional<std::string> socket;
};
WezTermHandles wezterm_handles();

// The terminal facts read from our environment, by context key: the X display our window ids
// belong to ("mewlark_display", from DISPLAY), the tmux pane we run in ("mewlark_tmux" and
// "mewlark_tmux_pane", from TMUX and TMUX_PANE) and kitty's window with its remote control socket
// ("mewlark_kitty_listen_on" and "mewlark_kitty_window_id", both or neither). Only the keys with a
// value.
std::vector<std::pair<const char*, std::string>> terminal_environment();

}  // namespace mewlark::hooks
