// tmux as a terminal route: a session whose agent runs in a tmux pane is reached through tmux's
// own command line, with no window system in between. Focus selects the pane's window and the
// pane and raises the terminal window of the tmux client that shows it; an answer is sent to the
// pane with `send-keys` while the session's agent is in front of the pane's terminal
// (place/front.h); dismiss kills the pane. Each action first checks that the session's nearest
// host is that very tmux server and that the process tmux started in the pane is the session's
// tab leader, and refuses otherwise: TMUX and TMUX_PANE are inherited by everything started in a
// pane, other terminals included.
//
// Every call starts `tmux -S <socket>` as a short-lived child (2-second limit): workers only,
// never the UI thread.

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "mewlark/base/lines.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/terminal_context.h"
#include "place/front.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr std::chrono::milliseconds kTmuxTimeLimit{2000};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string pane_gone(const TerminalIdentity& identity, const std::string& why) {
  return "the session's tmux pane " + identity.tmux_pane.value_or("") + " is gone (" + why + ")";
}

// The terminal the tmux client runs in, as a place of its own (no session: no stamp is looked for).
SessionPlace client_place(Pid client) {
  TerminalIdentity outer;
  // From the client's parent outward: the client is a tmux process itself, not the terminal.
  outer.pid_chain = ancestor_pid_chain(client);
  if (!outer.pid_chain.empty()) outer.pid_chain.erase(outer.pid_chain.begin());
  const HostDetection host = detect_terminal_host(outer.pid_chain);
  outer.host_kind = host.kind;
  outer.host_pid = host.pid;
  outer.console_hwnd = console_window_of_pid(client, outer.pid_chain);
  return resolve_session_place("", outer);
}

struct TmuxClient {
  Pid pid = 0;
  int64_t activity = 0;
};

struct TmuxPaneInfo {
  Pid pane_pid = 0;     // the process tmux started in the pane
  std::string session;  // "$1"
  std::string window;   // "@2"
};

// Runs `tmux -S <socket> <args...>`; its standard output, or a failure text (tmux's own message
// when it gave one).
std::expected<std::string, std::string> run_tmux(const std::string& socket, const std::vector<std::string>& args) {
  platform::ChildSpec spec;
  spec.program = "tmux";
  spec.args = {"-S", socket};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  auto ran = platform::child_process().run(spec, {kTmuxTimeLimit, std::chrono::milliseconds(10)});
  if (!ran) {
    if (ran.error().kind == platform::ChildError::Kind::TimedOut) return std::unexpected(std::string("tmux timed out"));
    return std::unexpected(ran.error().message);
  }
  if (ran->exit_code != 0) {
    std::string why(trim_ws(to_valid_utf8(ran->stderr_bytes)));
    if (why.empty()) why = "tmux exited with code " + std::to_string(ran->exit_code);
    MK_DEBUG(kTarget, "tmux command failed", log::text("command", args.empty() ? "" : args.front()),
             log::text("error", why));
    return std::unexpected(why);
  }
  return to_valid_utf8(ran->stdout_bytes);
}

// The session's pane, checked now. Fails when the session has no tmux pane, when the pane is
// gone, or when the process in it is not one of the session's chain.
std::expected<TmuxPaneInfo, std::string> check_session_tmux_pane(const SessionPlace& place) {
  const TerminalIdentity& identity = place.identity;
  if (!identity.tmux_pane || !identity.tmux_socket || !is_tmux_pane_id(*identity.tmux_pane))
    return std::unexpected(std::string("the session has no tmux pane"));
  if (!host_is(place, HostProgram::Tmux) || !place.tab_leader)
    return std::unexpected(std::string("the session does not run in a tmux pane; nothing was done"));
  auto shown = run_tmux(*identity.tmux_socket, {"display-message", "-p", "-t", *identity.tmux_pane,
                                                "#{pane_id} #{pane_pid} #{session_id} #{window_id} #{pid}"});
  if (!shown) return std::unexpected(pane_gone(identity, shown.error()));
  const auto parts = words(trim_ws(*shown));
  std::optional<Pid> pane_pid = parts.size() == 5 ? parse_decimal<Pid>(parts[1]) : std::nullopt;
  std::optional<Pid> server_pid = parts.size() == 5 ? parse_decimal<Pid>(parts[4]) : std::nullopt;
  if (!pane_pid || parts[0] != *identity.tmux_pane)
    return std::unexpected(pane_gone(identity, "tmux did not describe it"));
  // The socket is the session's own server, and the pane runs the session's tab leader.
  if (server_pid != place.host || *pane_pid != *place.tab_leader) {
    MK_WARN(kTarget, "tmux pane runs none of the session's processes", log::text("pane", *identity.tmux_pane),
            log::number("pane_pid", *pane_pid));
    return std::unexpected("tmux pane " + *identity.tmux_pane + " runs something else now; nothing was done");
  }
  return TmuxPaneInfo{*pane_pid, std::string(parts[2]), std::string(parts[3])};
}

// Selects the pane's window and the pane, then raises the terminal window of the most recently
// active client attached to the pane's session.
FocusResult focus_tmux_pane(const SessionPlace& place, const RouteTimings& timings) {
  const TerminalIdentity& identity = place.identity;
  auto pane = check_session_tmux_pane(place);
  if (!pane) return std::unexpected(pane.error());
  const std::string& socket = *identity.tmux_socket;
  if (auto selected = run_tmux(socket, {"select-window", "-t", pane->window}); !selected)
    return std::unexpected("tmux could not select the pane's window: " + selected.error());
  if (auto selected = run_tmux(socket, {"select-pane", "-t", *identity.tmux_pane}); !selected)
    return std::unexpected("tmux could not select the pane: " + selected.error());
  MK_INFO(kTarget, "tmux pane selected", log::text("pane", *identity.tmux_pane), log::text("window", pane->window));

  auto listed = run_tmux(socket, {"list-clients", "-t", pane->session, "-F", "#{client_pid} #{client_activity}"});
  if (!listed) return std::unexpected("tmux could not list the terminals showing the pane: " + listed.error());
  std::vector<TmuxClient> clients;
  for (std::string_view line : lines_of(*listed)) {
    const auto parts = words(line);
    if (parts.size() != 2) continue;
    auto pid = parse_decimal<Pid>(parts[0]);
    auto activity = parse_decimal<int64_t>(parts[1]);
    if (!pid) continue;
    // The most recently active first, in tmux's order among equals: each goes after those at least
    // as recent (a stable sort, without the temporary buffer libstdc++'s takes, which clang flags).
    const TmuxClient client{*pid, activity.value_or(0)};
    clients.insert(std::ranges::upper_bound(clients, client.activity, std::greater{}, &TmuxClient::activity), client);
  }
  if (clients.empty())
    return std::unexpected(std::string(
        "the tmux pane was selected, but its tmux session is not shown in any terminal (no client is attached)"));
  std::string last_error;
  for (const TmuxClient& client : clients) {
    // The client runs inside the terminal that shows the pane: its window is found like a session's.
    auto focused = focus_session_window(client_place(client.pid), timings);
    if (focused) {
      MK_INFO(kTarget, "raised the terminal of the tmux client showing the pane", log::text("pane", *identity.tmux_pane),
              log::number("client_pid", client.pid), log::number("terminal_pid", focused->pid));
      return focused;
    }
    last_error = focused.error();
  }
  return std::unexpected("the tmux pane was selected, but the terminal showing it could not be raised: " + last_error);
}

// Types the text into the pane literally (no key names).
std::expected<void, std::string> send_tmux_text(const SessionPlace& place, std::string_view text) {
  const TerminalIdentity& identity = place.identity;
  auto pane = check_session_tmux_pane(place);
  if (!pane) return std::unexpected(pane.error());
  // The pane's terminal hands the keys to whatever runs in front of it.
  auto typed = type_keys(place, KeyReader::Agent, [&]() -> std::expected<void, std::string> {
    auto sent = run_tmux(*identity.tmux_socket, {"send-keys", "-t", *identity.tmux_pane, "-l", std::string(text)});
    if (!sent) return std::unexpected("tmux could not send the keys to the pane: " + sent.error());
    return {};
  });
  if (!typed) return typed;
  MK_INFO(kTarget, "sent keys to the tmux pane", log::text("pane", *identity.tmux_pane));
  return {};
}

// Kills the pane and confirms it is gone.
std::expected<void, std::string> kill_tmux_pane(const SessionPlace& place) {
  const TerminalIdentity& identity = place.identity;
  auto pane = check_session_tmux_pane(place);
  if (!pane) return std::unexpected(pane.error());
  const std::string& socket = *identity.tmux_socket;
  if (auto killed = run_tmux(socket, {"kill-pane", "-t", *identity.tmux_pane}); !killed)
    return std::unexpected("tmux could not kill the pane: " + killed.error());
  // When it was the server's last pane the server has gone as well: that too means it is gone.
  auto still = run_tmux(socket, {"display-message", "-p", "-t", *identity.tmux_pane, "#{pane_id}"});
  if (still && std::string_view(trim_ws(*still)) == *identity.tmux_pane)
    return std::unexpected("tmux pane " + *identity.tmux_pane + " is still there after kill-pane");
  MK_INFO(kTarget, "killed the session's tmux pane", log::text("pane", *identity.tmux_pane));
  return {};
}

class TmuxRoute final : public TerminalRoute {
 public:
  TmuxRoute(SessionPlace place, const RouteTimings& timings) : place_(std::move(place)), timings_(timings) {}
  std::string_view name() const override { return "tmux"; }
  RouteOutcome focus() override { return route_outcome(focus_tmux_pane(place_, timings_)); }
  RouteOutcome type(std::string_view text) override {
    if (auto sent = send_tmux_text(place_, text); !sent) return std::unexpected(sent.error());
    return RouteDone{place_.tab_leader.value_or(0), std::nullopt, std::nullopt};
  }
  RouteOutcome close() override {
    if (auto killed = kill_tmux_pane(place_); !killed) return std::unexpected(killed.error());
    return RouteDone{place_.tab_leader.value_or(0), std::nullopt, std::nullopt};
  }

 private:
  SessionPlace place_;
  RouteTimings timings_;
};

}  // namespace

std::unique_ptr<TerminalRoute> make_tmux_route(const SessionPlace& place, const RouteTimings& timings) {
  return std::make_unique<TmuxRoute>(place, timings);
}

}  // namespace mewlark::terminal
