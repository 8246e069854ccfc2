/*
 * Carries what a scan found about a process's terminal into the identity already known for it. The
 * scan's values win even when empty, the WezTerm pane and socket being the exception.
 */
#include "mewlark/app/discovery/detected_terminal.h"

namespace mewlark::discovery {

terminal::TerminalIdentity with_detected_terminal(const terminal::TerminalIdentity& known,
                                                  const DetectedAgentProcess& found) {
  terminal::TerminalIdentity out = known;
  // A scan may recognise WezTerm without learning the pane. The known pane then stays, but only
  // while the host pid and the whole chain are unchanged, so it cannot pass to another process.
  const bool keeps_pane = found.host_kind == TerminalHostKind::WezTerm && !found.wezterm_pane &&
                          known.host_kind == TerminalHostKind::WezTerm &&
                          known.host_pid == found.host_pid && known.pid_chain == found.pid_chain &&
                          known.wezterm_pane;
  out.pid_chain = found.pid_chain;
  // The agent a hook recorded goes with its chain: a chain found for another process has its own
  // agent first.
  if (out.agent && (found.pid_chain.empty() || out.agent->pid != found.pid_chain.front())) out.agent.reset();
  out.host_kind = found.host_kind;
  out.host_pid = found.host_pid;
  out.wt_pid = found.host_kind == TerminalHostKind::WindowsTerminal ? found.host_pid : std::nullopt;
  out.wt_hwnd = found.wt_hwnd;
  out.console_hwnd = found.console_hwnd;
  out.tmux_pane = found.tmux_pane;
  out.tmux_socket = found.tmux_socket;
  if (!keeps_pane) {
    out.wezterm_pane = found.wezterm_pane;
    out.wezterm_socket = found.wezterm_socket;
  }
  return out;
}

}  // namespace mewlark::discovery
