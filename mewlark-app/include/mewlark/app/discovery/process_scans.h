#pragma once
// The agent process scans of session discovery: each candidate process of an agent becomes a
// record of where it runs (process times, chain, host, Windows Terminal or console window,
// WezTerm pane), or is passed over when it is not the agent, runs nested inside another agent,
// or sits in a host that cannot be used. The scans keep no state between candidates or calls.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/terminal/host.h"

namespace mewlark::discovery {

using terminal::Pid;
using terminal::PidChain;
using terminal::TerminalHostKind;
using terminal::WindowHandle;

struct DetectedAgentProcess {
  Pid pid = 0;
  uint64_t created_ms = 0;
  uint64_t cpu_ms = 0;
  PidChain pid_chain;
  TerminalHostKind host_kind = TerminalHostKind::Unknown;
  std::optional<Pid> host_pid;
  std::optional<WindowHandle> wt_hwnd;
  std::optional<WindowHandle> console_hwnd;
  std::optional<std::string> wezterm_pane;    // present together with wezterm_socket
  std::optional<std::string> wezterm_socket;
  // The tmux pane the agent runs in (TMUX_PANE) and its server's socket (from TMUX), read only for
  // agents that no terminal emulator hosts directly; present together.
  std::optional<std::string> tmux_pane;
  std::optional<std::string> tmux_socket;
};

struct DetectedCodexProcess : DetectedAgentProcess {
  std::optional<std::string> resume_session_id;
  // The file names of the rollout files ("rollout-....jsonl") the process holds open: the
  // conversations it runs. nullopt when its open files cannot be read.
  std::optional<std::vector<std::string>> open_rollouts;
};

// A WezTerm pane found for a chain and its WezTerm host pid.
struct WezTermPaneMatch {
  std::string pane_id;
  std::string socket;
};
// Pane inference for WezTerm-hosted candidates (chain, host pid). Without one, WezTerm-hosted
// candidates are kept without pane and socket.
using PaneInference = std::function<std::optional<WezTermPaneMatch>(std::span<const Pid>, Pid)>;

// A candidate of the Aider scan: the pid with its executable name.
struct NamedCandidate {
  Pid pid = 0;
  std::string exe_name;
};

// A lazy scan over a candidate list: each `next()` gives the next accepted candidate's record,
// or nullopt when the list is exhausted.
template <class Record, class Candidate>
class AgentProcessScan {
 public:
  explicit AgentProcessScan(std::vector<Candidate> candidates, PaneInference panes = {});
  std::optional<Record> next();

 private:
  std::vector<Candidate> candidates_;
  size_t index_ = 0;
  PaneInference panes_;
};

// Claude Code: candidates are claude.exe pids.
using ClaudeProcessScan = AgentProcessScan<DetectedAgentProcess, Pid>;
// Codex: candidates are codex.exe pids; nested under Claude is passed over; unknown hosts kept.
using CodexProcessScan = AgentProcessScan<DetectedCodexProcess, Pid>;
// Aider: candidates are interpreter and Aider processes, recognised by name or command line.
using AiderProcessScan = AgentProcessScan<DetectedAgentProcess, NamedCandidate>;

// One pass of a scan, collected.
std::vector<DetectedAgentProcess> next_claude_process(std::vector<Pid> candidates, PaneInference panes = {});
std::vector<DetectedCodexProcess> next_codex_process(std::vector<Pid> candidates, PaneInference panes = {});
std::vector<DetectedAgentProcess> next_aider_process(std::vector<NamedCandidate> candidates,
                                                     PaneInference panes = {});

// The Codex session id that a command line resumes ("codex resume <id>", with or without a
// "codex:" prefix on the id); nullopt when it names none.
std::optional<std::string> resume_session_id_in(std::string_view command_line);
// True when the executable name (an Aider executable) or the command line makes the candidate
// an Aider process; a command line is read only for other executables.
bool is_aider_candidate(const NamedCandidate& candidate);
// The Aider rules applied to a command line's tokens ("-m aider", an aider script path).
bool is_aider_command_line(std::string_view command_line);

}  // namespace mewlark::discovery
