// The one place that chooses how a session's terminal is reached, and where the refusals live:
//   - Windows Terminal, when the session recorded one (its tab routes);
//   - the program that is the session's nearest host, when it can be asked: tmux (its pane),
//     kitty (its window, through its remote control), WezTerm (its pane), Konsole (its tab, over
//     D-Bus), GNOME Terminal (its tab, through its server), an editor (its bridge extension and terminal tab); GNU screen is refused;
//   - otherwise the session's window (an X window, or a native window through the compositor);
//   - a session without any terminal host: a route that shows and types nothing and ends only the
//     agent's own process.
// A program route that finds its program cannot be asked at all (kitty without remote control,
// Konsole without its bus) goes on with the window route; one that can be asked and refuses is
// the answer.
//
// A session that no longer runs in its terminal (its agent has ended, or the same agent process
// has gone on with a newer session) has nothing of its own left to end: closing it leaves its
// terminal, which may be in use, alone. Windows Terminal's tabs are proven through the terminal
// itself, not through the session's processes, so its route decides for itself.

#include <algorithm>

#include "place/front.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

class RefusingRoute final : public TerminalRoute {
 public:
  RefusingRoute(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string_view name() const override { return name_; }
  RouteOutcome focus() override { return std::unexpected(reason_); }
  RouteOutcome type(std::string_view) override { return std::unexpected(reason_); }
  RouteOutcome close() override { return std::unexpected(reason_); }

 private:
  std::string name_;
  std::string reason_;
};

// The newer session of the store that runs in this session's agent process now, if any.
std::optional<std::string> superseded_by(const SessionPlace& place, const RouteServices& services) {
  if (!services.sessions) return std::nullopt;
  const std::vector<StoredSession> sessions = services.sessions();
  const auto own = std::ranges::find(sessions, place.session_id, &StoredSession::id);
  const int64_t own_last_event = own == sessions.end() ? 0 : own->last_event_at;
  const auto& chain = place.identity.pid_chain;
  for (const StoredSession& other : sessions) {
    if (other.id == place.session_id || other.last_event_at <= own_last_event) continue;
    const auto& theirs = other.identity.pid_chain;
    if (std::ranges::none_of(chain, [&](Pid pid) { return std::ranges::find(theirs, pid) != theirs.end(); })) continue;
    const auto agents = resolve_session_place(other.id, other.identity).agents;
    for (Pid pid : place.agents)
      if (std::ranges::find(agents, pid) != agents.end()) return other.id;
  }
  return std::nullopt;
}

// Closes only what still runs the session; every other action is the route's own.
class LeavesEndedSessionsAlone final : public TerminalRoute {
 public:
  LeavesEndedSessionsAlone(SessionPlace place, const RouteServices& services, std::unique_ptr<TerminalRoute> route)
      : place_(std::move(place)), services_(services), route_(std::move(route)) {}
  std::string_view name() const override { return route_->name(); }
  RouteOutcome focus() override { return route_->focus(); }
  RouteOutcome type(std::string_view text) override { return route_->type(text); }
  RouteOutcome close() override {
    if (!place_.runs()) {
      // Ended: nothing of the session's own is left. Never known: it may well still run, so the
      // card stays and says so.
      if (place_.agent_gone || !place_.innermost) return RouteDone{0, std::nullopt, LeftAlone{}};
      return std::unexpected(std::string(
          "the session's agent is not known (no program below its terminal ran its hook), so there is no agent "
          "to end; nothing was closed"));
    }
    if (auto newer = superseded_by(place_, services_)) return RouteDone{0, std::nullopt, LeftAlone{std::move(newer)}};
    // Nothing is ended in a terminal the agent does not itself read; only the agent and what runs
    // below it when it is not alone in front of its terminal. Every route that closes a tab, a
    // pane or a window passes here first, a WezTerm pane of a mux server (which is no terminal
    // among the session's processes) included.
    if (place_.host || place_.identity.host_kind == TerminalHostKind::WezTerm) {
      auto reach = end_reach(place_);
      if (!reach) return std::unexpected(reach.error());
      if (*reach == EndReach::AgentAlone) {
        if (auto ended = end_agent_alone(place_, services_.timings); !ended) return std::unexpected(ended.error());
        return RouteDone{place_.agents.front(), std::nullopt, std::nullopt};
      }
    }
    return route_->close();
  }
  bool types_into_active_window() const override { return route_->types_into_active_window(); }

 private:
  SessionPlace place_;
  RouteServices services_;
  std::unique_ptr<TerminalRoute> route_;
};

// No terminal runs the session now. A session recorded in an editor or in WezTerm still has their
// routes, which refuse what they cannot prove; any other ends its agent alone.
std::unique_ptr<TerminalRoute> route_without_terminal(const SessionPlace& place, const RouteServices& services) {
  const RouteTimings& timings = services.timings;
  if (!place.identity.host_kind) return make_no_terminal_route(place, timings);
  switch (*place.identity.host_kind) {
    case TerminalHostKind::VsCode:
    case TerminalHostKind::Cursor:
    case TerminalHostKind::ConEmu:
    case TerminalHostKind::JetBrains:
      return make_editor_route(place, services);
    case TerminalHostKind::WezTerm:
      return make_wezterm_route(place, services, make_window_route(place, timings));
    case TerminalHostKind::WindowsTerminal:
    case TerminalHostKind::Console:
    case TerminalHostKind::Unknown:
      break;
  }
  return make_no_terminal_route(place, timings);
}

std::unique_ptr<TerminalRoute> route_for(const SessionPlace& place, const RouteServices& services) {
  const TerminalIdentity& id = place.identity;
  const RouteTimings& timings = services.timings;
  switch (place.host ? place.host_program : HostProgram::None) {
    case HostProgram::None:
      return route_without_terminal(place, services);
    case HostProgram::Tmux:
      if (id.tmux_pane && id.tmux_socket) return make_tmux_route(place, timings);
      return make_refusing_route("tmux", "the session runs in tmux, but its pane was not recorded; nothing was done");
    case HostProgram::Screen:
      return make_refusing_route("screen", "the session runs in GNU screen, which cannot be asked to show, type into "
                                           "or close one of its windows; nothing was done");
    case HostProgram::Kitty:
      return make_kitty_route(place, timings, make_window_route(place, timings));
    case HostProgram::Konsole:
      return make_konsole_route(place, timings, make_window_route(place, timings));
    case HostProgram::WezTerm:
      return make_wezterm_route(place, services, make_window_route(place, timings));
    case HostProgram::Editor:
      return make_editor_route(place, services);
    case HostProgram::Emulator:
      if (auto gnome = make_gnome_terminal_route(place, timings, make_window_route(place, timings))) return gnome;
      break;
    case HostProgram::WindowsTerminal:
      break;
  }
  // A Windows Terminal session whose terminal was recorded by host kind only, or any other
  // terminal emulator: its window.
  return make_window_route(place, timings);
}

}  // namespace

std::unique_ptr<TerminalRoute> make_refusing_route(std::string name, std::string reason) {
  return std::make_unique<RefusingRoute>(std::move(name), std::move(reason));
}

std::unique_ptr<TerminalRoute> choose_route(const SessionPlace& place, const RouteServices& services) {
  // A chain that another program may have made up names a terminal the session may not have.
  if (const auto& why = place.identity.unproven)
    return make_refusing_route("unproven", "the session's terminal is not proven its own (its latest report was "
                                           "refused: " + *why + "); nothing was done");
  if (place.identity.wt_pid)
    return make_windows_terminal_route(place, services, make_window_route(place, services.timings));
  return std::make_unique<LeavesEndedSessionsAlone>(place, services, route_for(place, services));
}

}  // namespace mewlark::terminal
