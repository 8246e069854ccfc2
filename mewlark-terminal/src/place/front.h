#pragma once
// Who reads a key typed into the session's terminal. A terminal hands what is typed into it to
// its foreground process group, whatever program that is: an agent that runs in the background
// or was suspended (Ctrl+Z) gets nothing, and whatever came to the front in its place gets all.
// So, just before every batch of keys, the terminal's foreground group is read anew together
// with every process in it (not only its leader):
//   - an answer goes only while the group holds the session's agent, not stopped;
//   - the line that ends the session's shell goes only while the group holds that shell alone.
// Everything else is refused with the reason, and nothing is typed.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "mewlark/platform/terminal_front.h"
#include "mewlark/terminal/place.h"

namespace mewlark::terminal {

// What must be in front of the session's terminal for the keys.
enum class KeyReader {
  Agent,       // an answer: the session's agent
  ShellAlone,  // the line that ends the tab: the session's shell and nothing else
};

// The process the session's terminal was started for (its tab leader), or else its outermost
// live process: its controlling terminal is the one the keys go to.
std::optional<Pid> session_terminal_process(const SessionPlace& place);

// The front of the session's terminal now.
std::expected<platform::TerminalFront, std::string> session_front(const SessionPlace& place);

// True when the member of the front is the session's agent or a process the agent started.
bool agent_or_its_own(const SessionPlace& place, const platform::TerminalFront& front, Pid member);

// Nullopt when the session's terminal, read now, has `reader` in front; else why not (ending in
// "nothing was typed").
std::optional<std::string> front_refusal(const SessionPlace& place, KeyReader reader);

// The one way a route's keys reach a terminal: `send` runs only once `front_refusal` has found
// `reader` in front, just before; otherwise the refusal.
std::expected<void, std::string> type_keys(const SessionPlace& place, KeyReader reader,
                                           const std::function<std::expected<void, std::string>()>& send);

// What End may end of a session whose agent runs. The same proof as for keys comes first: the
// agent is the process that ran its hook and reads the terminal of the session's tab itself, not
// a terminal inside it (vim's or Neovim's `:terminal`, `script`, `su --pty`), whose program
// would go with it; else the refusal, in words.
//
// The tab goes only while the agent is what its terminal shows in front (the terminal's
// foreground process group is the agent's) and nothing else runs on that terminal but the agent,
// what it started, and the tab's shell. An agent in the background (started with `&`, suspended)
// or beside the user's own jobs (a start-up file or script that started one before it, in the same
// group) is ended alone: its own process and those below it, never its shell, its group or its tab.
enum class EndReach {
  Tab,         // the session's tab, pane or window: it runs nothing but the agent's (and its shell)
  AgentAlone,  // the agent's own process and the processes below it; its terminal and the rest stay
};
std::expected<EndReach, std::string> end_reach(const SessionPlace& place);

}  // namespace mewlark::terminal
