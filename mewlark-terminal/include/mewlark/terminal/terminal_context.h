#pragma once
// The relay's process context as the application reads it from one hook line: the pid chain, the
// console title and window, the Windows Terminal process and window, the WezTerm, tmux and kitty
// handles and the X display they belong to. Read once where the line arrives; everything after
// that takes these values, never the line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/terminal/host.h"

namespace mewlark::terminal {

struct TerminalContext {
  // The hook event the line reports ("" when it names none); some steps run only on some events.
  std::string event;
  // The relay's own pid, then its ancestors: the chain's non-negative integers, each cut to its low
  // 32 bits; other elements are skipped.
  PidChain pid_chain;
  std::optional<std::string> console_title;
  // The X display the window ids belong to.
  std::optional<std::string> display;
  std::optional<uint32_t> wt_pid;
  // The line names a Windows Terminal pid, whatever its value: a console session then may take one.
  bool wt_pid_named = false;
  std::optional<int64_t> wt_hwnd;
  std::optional<int64_t> console_hwnd;
  std::optional<std::string> wezterm_pane;    // any text, the empty one included
  std::optional<std::string> wezterm_socket;  // only a text that is not all white space, kept as sent
  std::optional<std::string> tmux;            // TMUX as the relay found it
  std::optional<std::string> tmux_pane;
  std::optional<std::string> kitty_listen_on;
  std::optional<std::string> kitty_window_id;
  // The process that ran the hook, as the relay found it then (`mewlark_agent`); older relays
  // send none.
  std::optional<platform::ProcessIdentity> agent;
  // Why the chain and the agent above are not proven the sender's own, for a line the pipe server
  // handed on: its sender is not the chain's first process, or the chain is not the one the
  // process table showed for the sender as it connected; or it names the shell leading its
  // terminal's session as its agent (which is then not kept in `agent`). Nullopt for a proven line,
  // and for one that did not come through the pipe.
  std::optional<std::string> unproven;

  bool operator==(const TerminalContext&) const = default;
};

// The context of one line. A member of the wrong type gives no value (and hides its older name).
// Looks at the process the line names as its agent in the live process table.
TerminalContext read_terminal_context(const nlohmann::json& line);

// The socket path of a TMUX value ("/tmp/tmux-1000/default,1234,0"); nullopt when malformed.
std::optional<std::string> tmux_socket_of(std::string_view tmux);
// "%" followed by decimal digits.
bool is_tmux_pane_id(std::string_view pane);

}  // namespace mewlark::terminal
