#include "mewlark/terminal/terminal_context.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::terminal {

namespace {

using Json = nlohmann::json;

std::optional<uint32_t> pid_value(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<uint32_t>(value->get<uint64_t>());
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint32_t>(value->get<int64_t>());
  return std::nullopt;
}

// Window handles are signed 64-bit integers (a handle with the top bit set is negative).
std::optional<int64_t> handle_value(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const uint64_t v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_value(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

PidChain chain_value(const Json* value) {
  PidChain chain;
  if (!value || !value->is_array()) return chain;
  for (const Json& element : *value)
    if (auto pid = pid_value(&element)) chain.push_back(*pid);
  return chain;
}

// {"pid": N, "start_ms": T, "program": "..."}: the pid is required, the rest as far as known.
std::optional<platform::ProcessIdentity> process_value(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto pid = pid_value(json_member(*value, "pid"));
  if (!pid || *pid == 0) return std::nullopt;
  platform::ProcessIdentity identity{*pid, handle_value(json_member(*value, "start_ms")), ""};
  if (auto program = text_value(json_member(*value, "program"))) identity.program = std::move(*program);
  return identity;
}

// The pipe server's note on the line (kPipePeerKey) against what the line says of itself: the
// sender is the first process of the chain it names, that chain is the one the process table
// showed for the sender, and its agent is a process of it. Nullopt when proven, or when the line
// names no chain or did not come through the pipe.
std::optional<std::string> unproven_reason(const Json& line, const PidChain& chain,
                                           const std::optional<platform::ProcessIdentity>& agent) {
  const Json* peer = json_member(line, mewlark::kPipePeerKey);
  if (!peer) return std::nullopt;
  if (chain.empty() && !agent) return std::nullopt;
  const uint32_t sender = peer->is_object() ? pid_value(json_member(*peer, "pid")).value_or(0) : 0;  // 0: not known
  const PidChain own = peer->is_object() ? chain_value(json_member(*peer, "chain")) : PidChain{};
  if (sender == 0) return "the program that sent it is not known";
  if (own.empty()) return "the program that sent it (process " + std::to_string(sender) + ") had ended before it could be checked";
  if (chain.empty() || chain.front() != sender)
    return "the program that sent it (process " + std::to_string(sender) + ") is not the first process of the chain it names";
  if (chain != own) return "the chain it names is not that of the program that sent it (process " + std::to_string(sender) + ")";
  if (agent && std::ranges::find(chain, agent->pid) == chain.end())
    return "the agent it names (process " + std::to_string(agent->pid) + ") is not in its sender's chain";
  return std::nullopt;
}

}  // namespace

TerminalContext read_terminal_context(const Json& line) {
  TerminalContext context;
  if (!line.is_object()) return context;
  if (auto event = text_value(json_member(line, "hook_event_name"))) context.event = std::move(*event);
  context.pid_chain = chain_value(relay::context_member(line, relay::context_key::pid_chain));
  context.console_title = text_value(relay::context_member(line, relay::context_key::console_title));
  context.display = text_value(relay::context_member(line, relay::context_key::display));
  const Json* wt_pid = relay::context_member(line, relay::context_key::wt_pid);
  context.wt_pid_named = wt_pid != nullptr;
  context.wt_pid = pid_value(wt_pid);
  context.wt_hwnd = handle_value(relay::context_member(line, relay::context_key::wt_hwnd));
  context.console_hwnd = handle_value(relay::context_member(line, relay::context_key::console_hwnd));
  context.wezterm_pane = text_value(relay::context_member(line, relay::context_key::wezterm_pane));
  context.wezterm_socket = text_value(relay::context_member(line, relay::context_key::wezterm_socket));
  if (context.wezterm_socket && trim_ws(*context.wezterm_socket).empty()) context.wezterm_socket.reset();
  context.tmux = text_value(relay::context_member(line, relay::context_key::tmux));
  context.tmux_pane = text_value(relay::context_member(line, relay::context_key::tmux_pane));
  context.kitty_listen_on = text_value(relay::context_member(line, relay::context_key::kitty_listen_on));
  context.kitty_window_id = text_value(relay::context_member(line, relay::context_key::kitty_window_id));
  context.agent = process_value(relay::context_member(line, relay::context_key::agent));
  context.unproven = unproven_reason(line, context.pid_chain, context.agent);
  // The relay never names the shell a terminal started for its tab: a line that does is not the
  // relay's, and that shell is never taken for an agent, whoever names it.
  if (context.agent && platform::is_terminal_session_shell(platform::process_table(), context.agent->pid)) {
    if (!context.unproven)
      context.unproven = "the agent it names (process " + std::to_string(context.agent->pid) +
                         ") is the shell leading its terminal's session, which is never an agent";
    context.agent.reset();
  }
  return context;
}

std::optional<std::string> tmux_socket_of(std::string_view tmux) {
  // "<socket path>,<server pid>,<session index>": the path itself may hold commas.
  const size_t last = tmux.rfind(',');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t middle = tmux.rfind(',', last - 1);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  if (!parse_decimal<uint64_t>(tmux.substr(middle + 1, last - middle - 1))) return std::nullopt;
  const std::string_view path = tmux.substr(0, middle);
  if (!path.starts_with('/')) return std::nullopt;
  return std::string(path);
}

bool is_tmux_pane_id(std::string_view pane) {
  return pane.size() >= 2 && pane.front() == '%' && parse_decimal<uint32_t>(pane.substr(1)).has_value();
}

}  // namespace mewlark::terminal
