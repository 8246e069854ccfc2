#pragma once
// The session's place: which terminal, tab or pane holds a session, proven from its recorded
// identity and the live process table, or why that cannot be told. Every action on a terminal
// starts here, once, and the route that acts is chosen from what this finds (route.h).
//
// The session's processes are the live members of its recorded chain below its nearest terminal
// host: the innermost process of the chain that is a terminal emulator, an editor hosting
// terminals, or a terminal multiplexer (tmux, screen). A chain member counts only while it still
// runs as the process the chain recorded (its parent is the next member), so a reused pid is
// never taken for the session's. Pid 1 and its direct children are never part of a session: a
// chain that reaches them without passing a terminal host has no host, and nothing above the agent
// is the session's.
//
// A handle the session's environment carries (TMUX_PANE, KITTY_WINDOW_ID, WEZTERM_PANE,
// KONSOLE_DBUS_SESSION) is inherited by every program started below it, terminals included: it
// counts only when its program is the session's nearest host, and the route still checks that
// the tab or pane it names runs the session's tab leader.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/terminal/identity.h"

namespace mewlark::terminal {

// What the nearest host of a chain is.
enum class HostProgram : uint8_t {
  None,             // no terminal host or multiplexer below pid 1's children
  Tmux,             // a tmux server
  Screen,           // a GNU screen session
  Kitty,            // kitty
  Konsole,          // Konsole
  WezTerm,          // wezterm-gui or its mux server
  Editor,           // VS Code, Cursor, a JetBrains IDE: terminals inside an editor window
  WindowsTerminal,  // Windows Terminal (its tab routes)
  Emulator,         // any other terminal emulator (xterm, GNOME Terminal, Xfce Terminal, foot, ...)
};

struct SessionPlace {
  std::string session_id;
  TerminalIdentity identity;  // as recorded, copied under the store's lock

  HostProgram host_program = HostProgram::None;
  std::optional<Pid> host;        // the nearest host process, while it runs
  std::string host_exe;           // its executable name as the system gives it ("konsole", "tmux: server")
  std::optional<Pid> tab_leader;  // the live chain member the host started for the session's tab, pane or window
  // The session's agent (see session_agent in the resolver), while it runs below the host.
  std::vector<Pid> agents;
  // Why the recorded agent is not: its pid was reused, it exec'd another program, it has ended.
  std::optional<std::string> agent_gone;
  // The innermost live member of the chain: the agent itself, while it runs.
  std::optional<Pid> innermost;

  // The session's agent still runs.
  bool runs() const { return !agents.empty(); }
  // The live chain members below the host, innermost first (what a window of the session may
  // belong to, with the host).
  std::vector<Pid> members;
};

// Looks at the live process table now.
SessionPlace resolve_session_place(std::string_view session_id, const TerminalIdentity& identity);

// The session's agent for a chain reported without it (an older relay), as it runs now: the
// chain's first process below its terminal host that is neither the relay nor a shell, while it
// still runs as recorded. Read where the report arrives, so later actions know it by what was
// true then.
std::optional<platform::ProcessIdentity> agent_of_chain(std::span<const Pid> chain);

// One session of the application's store as an action copies it, under the store's lock.
struct StoredSession {
  std::string id;
  std::string agent;
  TerminalIdentity identity;
  int64_t last_event_at = 0;
};

// The place of a session the page asked to show or answer in, from the store's copy (`sessions`,
// in the store's order): its identity proven against the live process table. Fails with the text
// for the page when the store has no such session, or one with nothing to locate its terminal by
// (no pid chain, Windows Terminal or host process recorded). Logs the request either way.
std::expected<SessionPlace, std::string> place_for_action(std::string_view session_id,
                                                          std::span<const StoredSession> sessions);

// The session's nearest host is `program`: a handle of that program from the environment counts.
inline bool host_is(const SessionPlace& place, HostProgram program) {
  return place.host && place.host_program == program;
}

// "the terminal", or the name the user knows the host by ("xterm", "GNOME Terminal", "tmux", ...).
std::string host_name_for_user(const SessionPlace& place);

}  // namespace mewlark::terminal
