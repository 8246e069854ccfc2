/*
 * Turns candidate pids into records of running Claude, Codex and Aider processes, with their
 * times, ancestor chain, terminal host and any pane or window found. A scan walks its candidates
 * one by one: Aider candidates must first pass a test of name or command line, and then inspect()
 * either rejects the process or fills its record. The functions at the end run a scan to its end
 * and return the records together.
 */
#include "mewlark/app/discovery/process_scans.h"

#include <fmt/format.h>

#include <algorithm>

#include "mewlark/app/discovery/wezterm_switches.h"
#include "mewlark/base/agent_kind.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/terminal_context.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::discovery {

using terminal::ancestor_pid_chain;
using terminal::chain_has_exe;
using terminal::command_line_tokens;
using terminal::command_line_tokens_keep_empty;
using terminal::console_window_of_pid;
using terminal::detect_terminal_host;
using terminal::exe_names_of_pids;
using terminal::find_window_of_pid;
using terminal::HostDetection;
using terminal::is_tmux_pane_id;
using terminal::process_times;
using terminal::read_process_command_line;
using terminal::read_process_env_var;
using terminal::tmux_socket_of;

namespace {

// The scans' records keep the terminal layer's target, where they were always looked for.
constexpr const char* kTarget = "mewlark_terminal";

std::string chain_text(std::span<const Pid> chain) {
  return fmt::format("[{}]", fmt::join(chain, ", "));
}

// Checks only the shape: hex digits and dashes, at least 16 characters. A 36-character UUID
// passes, while a word such as "last" does not.
bool is_session_id_text(std::string_view text) {
  return text.size() >= 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The rollout files among the process's open files, by file name (the name holds the
// conversation's id, so it is unique whatever folder the profile is reached through).
std::optional<std::vector<std::string>> open_rollout_names(Pid pid) {
  // Nullopt means the open files could not be read, whereas an empty list means they were read and
  // held no rollout. A path /a/b/rollout-1.jsonl is returned as rollout-1.jsonl.
  auto files = platform::process_table().open_files(pid);
  if (!files) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& path : *files) {
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (name.starts_with("rollout-") && name.ends_with(".jsonl")) names.emplace_back(name);
  }
  return names;
}

// Goes by the executable name alone, in any letter case. A pid whose name cannot be found counts
// as no emulator, which leaves the tmux lookup in inspect() open to it.
bool is_terminal_emulator(Pid pid) {
  auto names = exe_names_of_pids(std::span<const Pid>(&pid, 1));
  return !names.empty() && to_lower(names.front()) == "conhost.exe";
}

// Reads at most the first three processes of the chain and takes the first id found. An unreadable
// command line is skipped and does not end the search.
std::optional<std::string> resume_id_of_chain(std::span<const Pid> chain) {
  for (size_t i = 0; i < chain.size() && i < 3; ++i) {
    auto line = read_process_command_line(chain[i]);
    if (!line) continue;
    if (auto id = resume_session_id_in(*line)) return id;
  }
  return std::nullopt;
}

// The common steps for one candidate; nullopt when a rule passes it over.
template <class Record>
std::optional<Record> inspect(AgentKind agent, Pid pid, const PaneInference& panes) {
  // Another account's agent is that person's work: never shown, never acted on.
  if (!platform::process_table().is_own_process(pid)) return std::nullopt;
  auto times = process_times(pid);
  // The record needs the creation time and CPU time, so a process whose times cannot be read, for
  // instance because it has just ended, is passed over.
  if (!times) return std::nullopt;
  Record record;
  record.pid = pid;
  record.created_ms = times->created_ms;
  record.cpu_ms = times->cpu_ms;
  record.pid_chain = ancestor_pid_chain(pid);

  // A Codex with Claude in its chain gets no record, nor does an Aider with Claude or Codex in its
  // chain. Claude processes have no such rule.
  if (agent == AgentKind::Codex) {
    static constexpr std::string_view kNames[] = {"claude.exe"};
    if (chain_has_exe(record.pid_chain, kNames)) {
      MK_DEBUG(kTarget, "skipping nested codex.exe launched under Claude", log::number("pid", pid),
               log::display("pid_chain", chain_text(record.pid_chain)));
      return std::nullopt;
    }
  } else if (agent == AgentKind::Aider) {
    static constexpr std::string_view kNames[] = {"claude.exe", "codex.exe"};
    if (chain_has_exe(record.pid_chain, kNames)) {
      MK_DEBUG(kTarget, "skipping Aider process nested under another agent", log::number("pid", pid),
               log::display("pid_chain", chain_text(record.pid_chain)));
      return std::nullopt;
    }
  }

  HostDetection host = detect_terminal_host(record.pid_chain);
  // Nor is another account's terminal ours to place a session in (an agent started through `su`
  // inside it): the session then has no terminal it can be reached in.
  if (host.pid && !platform::process_table().is_own_process(*host.pid)) host = HostDetection{};
  record.host_kind = host.kind;
  record.host_pid = host.pid;
  switch (host.kind) {
    case TerminalHostKind::WindowsTerminal:
      if (host.pid) record.wt_hwnd = find_window_of_pid(*host.pid);
      break;
    case TerminalHostKind::Unknown:
      // Only Codex is kept without a recognised terminal; a Claude or Aider process ends here.
      if (agent != AgentKind::Codex) return std::nullopt;
      break;
    case TerminalHostKind::WezTerm:
      if (!experimental_flag_enabled(ExperimentalSwitch::WezTermSupport)) {
        const char* message = agent == AgentKind::Claude  ? "skipping WezTerm Claude session; support is disabled"
                              : agent == AgentKind::Codex ? "skipping WezTerm Codex session; support is disabled"
                                                      : "skipping WezTerm Aider session; support is disabled";
        MK_DEBUG(kTarget, message, log::number("pid", pid));
        return std::nullopt;
      }
      // The pane lookup is optional and may find nothing. The record then keeps its WezTerm host
      // with an empty pane, the case in which with_detected_terminal() can hold on to a pane known
      // earlier.
      if (panes && host.pid) {
        if (auto pane = panes(record.pid_chain, *host.pid)) {
          record.wezterm_pane = pane->pane_id;
          record.wezterm_socket = pane->socket;
        }
      }
      break;
    default:
      break;
  }
  // Decided at compile time, so a record type without these two fields still compiles.
  if constexpr (std::is_same_v<Record, DetectedCodexProcess>) {
    record.resume_session_id = resume_id_of_chain(record.pid_chain);
    record.open_rollouts = open_rollout_names(pid);
  }
  // A terminal emulator in the chain hosts the agent itself; without one it may run in a tmux pane.
  if (host.kind == TerminalHostKind::Unknown || (host.kind == TerminalHostKind::Console && host.pid &&
                                                 !is_terminal_emulator(*host.pid))) {
    // A tmux pane id is unique only within one tmux server, so pane and socket are recorded
    // together or not at all. A malformed pane id or a missing socket leaves both empty.
    auto pane = read_process_env_var(pid, "TMUX_PANE");
    auto tmux = read_process_env_var(pid, "TMUX");
    auto socket = tmux ? tmux_socket_of(*tmux) : std::nullopt;
    if (pane && is_tmux_pane_id(*pane) && socket) {
      record.tmux_pane = std::move(pane);
      record.tmux_socket = std::move(socket);
    }
  }
  record.console_hwnd = console_window_of_pid(pid, record.pid_chain);
  return record;
}

template <class Scan>
auto collect(Scan scan) {
  // The element type is taken from what next() returns. The call inside decltype is never run, so
  // it uses up no candidate.
  std::vector<typename decltype(scan.next())::value_type> out;
  while (auto record = scan.next()) out.push_back(std::move(*record));
  return out;
}

}  // namespace

// Takes the token right after "resume", in any letter case, if it looks like a session id. For
// "codex resume 0123456789abcdef" that is the last token; for "codex resume --last" the token
// fails the shape test and the search goes on.
std::optional<std::string> resume_session_id_in(std::string_view command_line) {
  bool after_resume = false;
  // Empty tokens must be kept: in resume "" 0123456789abcdef the empty argument is what follows
  // "resume", and dropping it would wrongly pair the later token with it.
  for (const auto& token : command_line_tokens_keep_empty(command_line)) {
    if (after_resume) {
      std::string_view id = token;
      // The prefix is stripped however often it is repeated, and the loop needs a prefix that is
      // not empty in order to end.
      const std::string_view prefix = agent_info(AgentKind::Codex).id_prefix;
      while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
      if (is_session_id_text(id)) return std::string(id);
    }
    after_resume = iequals_ascii(token, "resume");
  }
  return std::nullopt;
}

bool is_aider_command_line(std::string_view command_line) {
  const auto tokens = command_line_tokens(command_line);
  // Writing the bound as i + 1 keeps the look at the next token in range and also holds for an
  // empty list, where size() - 1 would wrap round.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!iequals_ascii(tokens[i], "-m")) continue;
    const std::string module = ascii_lower(tokens[i + 1]);
    // The dot matters: "aider.main" is a module of the package, while "aiderx" is something else.
    if (module == "aider" || (module.size() > 5 && module.starts_with("aider."))) return true;
  }
  for (const auto& token : tokens) {
    std::string lower = ascii_lower(token);
    // Both kinds of slash become one, so /usr/bin/aider and C:\tools\aider.exe are cut at the last
    // separator in the same way.
    std::replace(lower.begin(), lower.end(), '/', '\\');
    size_t slash = lower.rfind('\\');
    std::string_view last = slash == std::string::npos ? std::string_view(lower)
                                                       : std::string_view(lower).substr(slash + 1);
    if (last == "aider" || last == "aider.exe" || last == "aider-chat" || last == "aider-chat.exe" ||
        last == "aider-script.py")
      return true;
    // The suffix is itself 18 characters long, and its leading separator keeps a folder such as
    // "myaider" from matching.
    if (lower.size() >= 18 && lower.ends_with("\\aider\\__main__.py")) return true;
  }
  return false;
}

// The name settles the matter for Aider's own executables. For others, such as a Python
// interpreter, the command line is read, and an unreadable one means no.
bool is_aider_candidate(const NamedCandidate& candidate) {
  const std::string name = ascii_lower(candidate.exe_name);
  if (name == "aider.exe" || name == "aider-chat.exe") return true;
  auto line = read_process_command_line(candidate.pid);
  return line && is_aider_command_line(*line);
}

template <class Record, class Candidate>
AgentProcessScan<Record, Candidate>::AgentProcessScan(std::vector<Candidate> candidates, PaneInference panes)
    : candidates_(std::move(candidates)), panes_(std::move(panes)) {}

template <class Record, class Candidate>
std::optional<Record> AgentProcessScan<Record, Candidate>::next() {
  while (index_ < candidates_.size()) {
    // The index moves on before the candidate is tested, so a rejected one is not tried again and
    // a finished scan keeps returning nullopt.
    const Candidate& candidate = candidates_[index_++];
    if constexpr (std::is_same_v<Candidate, NamedCandidate>) {
      if (!is_aider_candidate(candidate)) continue;
      if (auto record = inspect<Record>(AgentKind::Aider, candidate.pid, panes_)) return record;
    } else {
      // Plain pids do not say which agent they belong to, so the record type decides: the Codex
      // record means Codex, the other one Claude.
      const AgentKind agent = std::is_same_v<Record, DetectedCodexProcess> ? AgentKind::Codex : AgentKind::Claude;
      if (auto record = inspect<Record>(agent, candidate, panes_)) return record;
    }
  }
  return std::nullopt;
}

// The template bodies are defined in this source file, so a new pairing of record and candidate
// needs its own line here before other sources can link to it.
template class AgentProcessScan<DetectedAgentProcess, Pid>;
template class AgentProcessScan<DetectedCodexProcess, Pid>;
template class AgentProcessScan<DetectedAgentProcess, NamedCandidate>;

// Returns all accepted processes, not just one, in candidate order; no candidates gives an empty
// list.
std::vector<DetectedAgentProcess> next_claude_process(std::vector<Pid> candidates, PaneInference panes) {
  return collect(ClaudeProcessScan(std::move(candidates), std::move(panes)));
}

std::vector<DetectedCodexProcess> next_codex_process(std::vector<Pid> candidates, PaneInference panes) {
  return collect(CodexProcessScan(std::move(candidates), std::move(panes)));
}

// These candidates carry an executable name beside the pid, which lets is_aider_candidate() often
// decide without reading a command line.
std::vector<DetectedAgentProcess> next_aider_process(std::vector<NamedCandidate> candidates,
                                                     PaneInference panes) {
  return collect(AiderProcessScan(std::move(candidates), std::move(panes)));
}

}  // namespace mewlark::discovery
