#include "mewlark/hooks/context.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/consoles.h"
#include "mewlark/platform/names.h"

namespace mewlark::hooks {
namespace {

constexpr size_t kMaxAncestors = 32;
constexpr int kMaxHostSteps = 64;

enum class HostVerdict { WindowsTerminal, OtherHost, Continue };

// The host programs' table, less those the relay's search passes (see `ends_relay_search`).
HostVerdict judge_host(std::string_view exe) {
  for (const auto& program : platform::kHostPrograms) {
    if (program.exe != exe || !program.ends_relay_search) continue;
    return program.kind == platform::TerminalHostKind::WindowsTerminal ? HostVerdict::WindowsTerminal
                                                                        : HostVerdict::OtherHost;
  }
  return HostVerdict::Continue;
}

std::optional<TerminalHost> foreground_windows_terminal(ProcessLookup& lookup) {
  auto& ws = platform::windows();
  auto window = ws.foreground_window();
  if (!window) return std::nullopt;
  auto pid = ws.window_process_id(*window);
  if (!pid || *pid == 0) return std::nullopt;
  auto* e = lookup.entry(*pid);
  if (e && lookup.host_exe_name(*e) == "windowsterminal.exe") return TerminalHost{*pid, window};
  return std::nullopt;
}

}  // namespace

const platform::ProcessEntry* ProcessLookup::entry(Pid pid) {
  auto it = entries_.find(pid);
  if (it == entries_.end()) it = entries_.emplace(pid, platform::process_table().entry(pid)).first;
  return it->second ? &*it->second : nullptr;
}

const std::string& ProcessLookup::host_exe_name(const platform::ProcessEntry& entry) {
  auto it = host_names_.find(entry.pid);
  if (it == host_names_.end()) it = host_names_.emplace(entry.pid, hooks::host_exe_name(entry)).first;
  return it->second;
}

// The walks look up only the ancestors they visit instead of reading every process of the
// machine: a relay starts for every hook event, and a full /proc scan costs more than the rest
// of its run. The results are those of a walk over one snapshot.
std::vector<Pid> pid_chain(ProcessLookup& lookup) {
  const Pid own = platform::process_table().own_pid();
  std::vector<Pid> chain{own};
  std::set<Pid> seen{own};
  Pid current = own;
  while (chain.size() <= kMaxAncestors) {
    auto* e = lookup.entry(current);
    if (!e) break;
    Pid parent = e->parent_pid;
    if (parent == 0 || !seen.insert(parent).second) break;
    chain.push_back(parent);
    current = parent;
  }
  return chain;
}

namespace {

// A terminal emulator, an editor or a multiplexer by its program: never an agent.
bool is_terminal_program(std::string_view exe) {
  if (exe == "conhost.exe" || exe == "openconsole.exe") return true;
  for (const auto& program : platform::kHostPrograms)
    if (program.exe == exe) return true;
  return false;
}

bool is_multiplexer(const platform::ProcessEntry& entry) {
  const std::string name = ascii_lower(entry.name);
  return name == "tmux" || name.starts_with("tmux:") || name == "screen";
}

}  // namespace

std::optional<platform::ProcessIdentity> hook_runner(ProcessLookup& lookup, std::span<const Pid> chain) {
  const auto& table = platform::process_table();
  // The terminal the session's programs read: the first one a member of the chain has. A process
  // that reads another terminal, or none, once that is known, is above the session's terminal:
  // the program holding the terminal (an emulator, tmux, vim or Neovim with a `:terminal`,
  // `script`, `su --pty`) and whatever started it. None of those is ever the agent.
  std::optional<uint64_t> terminal;
  struct Candidate {
    Pid pid;
    bool shell;
    std::optional<platform::ProcessGroups> groups;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i] <= 1) break;
    auto* e = lookup.entry(chain[i]);
    if (!e) break;
    auto groups = table.groups(chain[i]);
    const uint64_t reads = groups && groups->terminal_number ? *groups->terminal_number : 0;
    if (terminal && reads != *terminal) break;
    if (!terminal && reads != 0) terminal = reads;
    if (i == 0) continue;  // ourselves
    const std::string& exe = lookup.host_exe_name(*e);
    if (is_terminal_program(exe) || is_multiplexer(*e)) break;
    candidates.push_back({chain[i], platform::is_shell_exe(exe), std::move(groups)});
  }
  // An agent runs its hook command through a shell, which mostly exec's us: the nearest program
  // that is not a shell ran the hook.
  for (const auto& c : candidates)
    if (!c.shell) return platform::process_identity(table, c.pid);
  // Only shells: the agent is a shell script. The job its shell started for it is a process group
  // of its own, led by the script (a hook shell of its runs in that group too); the shell that
  // leads the terminal's session is the user's own, never the agent.
  const auto leads_session = [](const Candidate& c) { return c.groups && c.groups->session == c.pid; };
  if (candidates.empty()) return std::nullopt;
  if (const auto& g = candidates.front().groups) {
    const auto leader = std::ranges::find(candidates, g->process_group, &Candidate::pid);
    if (leader != candidates.end() && !leads_session(*leader)) return platform::process_identity(table, leader->pid);
  }
  // Without job control the script shares its group with the session's shell: the outermost shell
  // below that one started the script (its hook shells run further in).
  for (auto c = candidates.rbegin(); c != candidates.rend(); ++c)
    if (!leads_session(*c)) return platform::process_identity(table, c->pid);
  return std::nullopt;
}

std::optional<platform::ProcessIdentity> own_process_identity() {
  const auto& table = platform::process_table();
  return platform::process_identity(table, table.own_pid());
}

nlohmann::json agent_context(const platform::ProcessIdentity& agent) {
  nlohmann::json out{{"pid", agent.pid}, {"program", to_valid_utf8(agent.program)}};
  if (agent.start_ms) out["start_ms"] = *agent.start_ms;
  return out;
}

std::string host_exe_name(const platform::ProcessEntry& entry) {
  return ascii_lower(platform::windows_exe_name_of(platform::process_table(), entry));
}

std::optional<TerminalHost> find_windows_terminal(bool foreground_fallback, ProcessLookup& lookup) {
  Pid current = platform::process_table().own_pid();
  for (int step = 0; step < kMaxHostSteps; ++step) {
    auto* cur = lookup.entry(current);
    if (!cur) break;
    Pid parent = cur->parent_pid;
    auto* par = lookup.entry(parent);
    if (!par) break;
    HostVerdict verdict = judge_host(lookup.host_exe_name(*par));
    if (verdict == HostVerdict::WindowsTerminal) {
      TerminalHost host{parent, std::nullopt};
      auto& ws = platform::windows();
      if (auto fg = ws.foreground_window(); fg && ws.window_process_id(*fg) == parent) host.window = fg;
      return host;
    }
    if (verdict == HostVerdict::OtherHost) break;
    if (parent == 0 || parent == current) break;
    current = parent;
  }
  if (foreground_fallback) return foreground_windows_terminal(lookup);
  return std::nullopt;
}

std::optional<std::string> read_console_title() {
  auto title = platform::consoles().console_title();
  if (!title) return std::nullopt;
  return trimmed_non_empty(to_valid_utf8(*title));
}

std::string session_title_stamp(std::string_view session_id) {
  std::string stamp = "[mk-";
  stamp.append(first_chars(session_id, 8)).push_back(']');
  return stamp;
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_var(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> wezterm_pane_variable() {
  auto value = env_var("WEZTERM_PANE");
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

WezTermHandles wezterm_handles() {
  WezTermHandles handles{wezterm_pane_variable(), env_text("WEZTERM_UNIX_SOCKET")};
  if (handles.pane && handles.pane->empty()) handles.pane.reset();
  return handles;
}

std::vector<std::pair<const char*, std::string>> terminal_environment() {
  std::vector<std::pair<const char*, std::string>> out;
  // The protocol's names are string literals, so their text ends in a NUL.
  namespace key = relay::context_key;
  const std::pair<const char*, const char*> keys[] = {
      {key::display.sent.data(), "DISPLAY"}, {key::tmux.sent.data(), "TMUX"}, {key::tmux_pane.sent.data(), "TMUX_PANE"}};
  for (const auto& [key, variable] : keys)
    if (auto value = env_text(variable)) out.emplace_back(key, std::move(*value));
  // kitty's window is a target only with its remote control socket.
  if (auto listen_on = env_text("KITTY_LISTEN_ON"), window = env_text("KITTY_WINDOW_ID"); listen_on && window) {
    out.emplace_back(key::kitty_listen_on.sent.data(), std::move(*listen_on));
    out.emplace_back(key::kitty_window_id.sent.data(), std::move(*window));
  }
  return out;
}

}  // namespace mewlark::hooks
