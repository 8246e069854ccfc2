#pragma once
// The terminal identity of a session (which terminal, tab, pane or window hosts its agent), the
// stamping that keeps it up to date from every hook message applied to the session, and the
// title stamp by which a session's terminal is told apart from the others.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/terminal/host.h"
#include "mewlark/terminal/terminal_context.h"

namespace mewlark::terminal {

// The terminal fields of a session (the session list gives them to the page under pidChain,
// consoleTitle, wtPid, ..., kittyWindowId; absent fields and an empty chain are left out).
//
// The window, pane and host facts follow the session's latest run: a session resumed in another
// terminal is found there, never in the terminal it left.
struct TerminalIdentity {
  std::vector<Pid> pid_chain;
  std::optional<std::string> console_title;
  std::optional<uint32_t> wt_pid;
  std::optional<int64_t> wt_hwnd;
  std::optional<std::string> tab_automation_id;
  std::optional<std::string> tab_name;
  std::optional<uint64_t> tab_index;
  std::optional<int64_t> console_hwnd;
  std::optional<TerminalHostKind> host_kind;
  std::optional<uint32_t> host_pid;
  std::optional<int64_t> host_hwnd;
  std::optional<std::string> wezterm_pane;
  std::optional<std::string> wezterm_socket;
  // The tmux pane the agent runs in ("%3") and the socket of its tmux server, from TMUX_PANE and
  // TMUX as the relay (or the process scan) found them in the agent's environment.
  std::optional<std::string> tmux_pane;
  std::optional<std::string> tmux_socket;
  // kitty's remote control socket and window, from the latest run that reported a chain.
  std::optional<std::string> kitty_listen_on;
  std::optional<std::string> kitty_window_id;
  // The session's agent: the process that ran the latest run's hook, as it was then. A process
  // that holds its pid later without its start time, or runs another program, is not the agent.
  std::optional<platform::ProcessIdentity> agent;
  // Why the latest run's chain and agent are not proven its sender's own (TerminalContext): no key
  // is typed and nothing ended or focused for the session while this is set.
  std::optional<std::string> unproven;

  bool operator==(const TerminalIdentity&) const = default;
};

// A terminal tab as UI Automation reports it (Windows Terminal and IDE terminal tabs alike).
struct WtTabIdentity {
  std::optional<std::string> automation_id;
  std::optional<std::string> name;
  std::optional<uint64_t> ordinal;
};

// The tab captures that stamping may make; an empty function finds nothing (on Linux there is no
// UI Automation, so both stay empty until a platform provides them).
struct TabCaptures {
  // The selected terminal tab of a VS Code or Cursor process.
  std::function<std::optional<WtTabIdentity>(Pid host_pid)> ide_terminal_tab;
  // The selected tab of a Windows Terminal (its pid and recorded window).
  std::function<std::optional<WtTabIdentity>(uint32_t wt_pid, std::optional<int64_t> wt_hwnd)> wt_selected_tab;
};

// Records the identity from one message's terminal context (read_terminal_context), from the
// stored pid chain and, on some events, from tab captures. Never fails. A relay's own message
// (`run_report`) that carries a pid chain comes from the session's latest run: its console window,
// WezTerm pane and tmux pane replace the stored ones (absent ones clear them); a request record
// made from such a message carries only some of them and changes none that it lacks. A console
// window reported from another X display than ours is not taken: window ids are per display, and
// the same id names another window here.
// Runs while the caller holds the session store's lock: a caller that found the host of the stored
// chain beforehand, outside its locks, passes it as `chain_host`; otherwise it is detected here.
void stamp_terminal_identity(TerminalIdentity& identity, std::string_view session_id, const TerminalContext& context,
                             const TabCaptures& captures = {}, const HostDetection* chain_host = nullptr,
                             bool run_report = true);

// Why a hook line may not move a session's recorded terminal (its chain, console title, host, tab,
// window and handles): the agent recorded for the session still runs as the process it was (pid,
// start time, program), and the line does not come from a chain that holds it (its chain does
// not, or is not proven its sender's). Nullopt when the line may move it: it names no chain, it
// comes from the agent's own chain, or the agent has ended (the session resumed elsewhere). Looks
// at the live process table only for a line from another chain.
std::optional<std::string> terminal_kept_from(const std::optional<platform::ProcessIdentity>& recorded_agent,
                                              const TerminalContext& line);

// Sets a host kind other than Windows Terminal, dropping the Windows Terminal facts, and the tab
// facts when the change is significant.
void stamp_host_kind(TerminalIdentity& identity, std::string_view session_id, TerminalHostKind kind,
                     std::optional<Pid> host_pid);

// True for no kind, Unknown, Console and Windows Terminal.
bool is_wt_compatible_host(std::optional<TerminalHostKind> host_kind);
// "Windows Terminal", "VS Code Terminal", ...; none for Unknown.
std::optional<std::string_view> terminal_host_display_name(TerminalHostKind host_kind);
// The terminal the user sees the session in: the program of the host pid when it is a terminal
// emulator or editor the platform knows ("xterm", "Konsole", "VS Code", ...), else the host kind's
// display name (Windows hosts keep theirs). None for Unknown.
std::optional<std::string> host_display_name(TerminalHostKind host_kind, std::optional<Pid> host_pid);

// The title stamp of a session, the one rule for writing it into a terminal's title and for
// looking for it there: "[mk-" + the first 8 characters of the id after a leading "codex:" or
// "aider-live:" + "]".
std::string title_stamp_for_session(std::string_view session_id);
// The current stamp and the earlier product's "[tn-...]" one, in that order.
std::pair<std::string, std::string> session_title_stamps(std::string_view session_id);

}  // namespace mewlark::terminal
