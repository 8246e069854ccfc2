#pragma once
// Where a session's terminal actions land. Focus, answer and dismiss ask here, just before they
// act, which window or which processes are the session's own, and act only on what is found;
// otherwise they refuse with the text given here, which the card shows.
//
// A window is the session's on evidence only:
//   1. its recorded console window (WINDOWID, or the window its relay found by its stamp), while
//      that window exists and belongs to a process of the session's chain or to its host;
//   2. a window whose title carries the session's current (or legacy) stamp and that belongs to
//      them;
//   3. the one window of the nearest process of the chain (up to the host) that has windows,
//      when it has exactly one.
// One terminal process can serve many windows (GNOME Terminal, Xfce Terminal, Konsole, IDEs):
// the first of several windows of a process is never taken for the session's.
//
// On a Wayland desktop the X server (XWayland, which the application runs through) shows only X
// programs. A terminal that is a native Wayland window (foot, kitty, Konsole, GNOME Console) is
// reached through the compositor where it offers a way (sway's IPC socket, KWin's scripting),
// found among the windows of the session's processes by the same evidence (its stamp, else the
// nearest process's only window). GNOME and other compositors offer none, and the actions say so
// in plain words. Keys synthesised through X never reach a native window: nothing is typed there.
//
// A session's processes are the live members of its recorded chain below its host: the tab
// leader (what the host started for the session's tab, window or pane) and whatever runs inside
// it. A pid counts only while its parent is still the next member of the chain, so a pid reused
// by another program is never taken for the session's.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/window_ops.h"

namespace mewlark::terminal {

// What focus brought forward.
struct FocusedTerminal {
  Pid pid = 0;                         // what the command reports (the window's owner, or a route's pid)
  std::optional<WindowHandle> window;  // the session's window, the active window when focus returned
  // The window shows the session's own tab or pane now, so that a key typed there reaches it.
  bool shows_session = false;
  std::string not_shown;  // why not: the answer's refusal
};
using FocusResult = std::expected<FocusedTerminal, std::string>;

// The session's processes as its recorded chain names them, looked at now.
struct SessionProcesses {
  std::optional<Pid> host;        // the recorded host, while it runs
  std::optional<Pid> tab_leader;  // the live child of the host through which the chain runs
  std::optional<Pid> leader_parent;  // the host process the tab leader is a child of
  std::vector<Pid> agents;        // live members below the host that are neither shells nor terminals
  // The session's agent still runs in its terminal.
  bool runs() const { return !agents.empty(); }
};
SessionProcesses session_processes(const TerminalIdentity& identity);

enum class WindowEvidence { ConsoleWindow, TitleStamp, OnlyWindow };

struct SessionWindow {
  WindowHandle window = 0;  // a top-level window
  Pid owner = 0;
  WindowEvidence evidence = WindowEvidence::OnlyWindow;
};

// The session's own window by the rules above; the stamps looked for are those of `session_id`
// (none: no stamp is looked for). Fails with the text for the card: no window, or several windows
// and no evidence which one.
std::expected<SessionWindow, std::string> find_session_window(const TerminalIdentity& identity,
                                                              std::optional<std::string_view> session_id);

// True while the window exists and its owner is still the session's host or a process of its chain.
bool still_session_window(const TerminalIdentity& identity, const SessionWindow& window);

// Why typing into the window could reach something other than the session, or nullopt when it
// reaches the session: the window's title carries the session's stamp (so its active tab is the
// session's), or its owner runs no more tabs than it has windows (one tab per window).
std::optional<std::string> input_refusal(const TerminalIdentity& identity, const SessionWindow& window,
                                         std::optional<std::string_view> session_id);

// Why an answer is not typed into a native Wayland window.
inline constexpr std::string_view kNativeWindowTakesNoKeys =
    "the session's terminal is a native Wayland window, which keys sent by other programs never reach; nothing "
    "was typed";

// Finds the session's window and brings it forward; fails when none is found, when it stopped
// being the session's, or when the window manager (or compositor) did not give it the focus. An X
// window is raised through X11, on sway through sway (whose XWayland ignores X clients asking to
// activate another); a native window through the compositor, or the desktop's refusal. The
// session's terminal may tell which title its window shows for the session (`title_hint`), for a
// native window whose title has lost the stamp.
FocusResult focus_session_window(const TerminalIdentity& identity, std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> title_hint = std::nullopt);

// Pauses of the tab end; tests shorten them.
struct TabEndTimings {
  std::chrono::milliseconds hang_up_wait{2000};    // after the hang-up, before asking plainly
  std::chrono::milliseconds terminate_wait{2000};  // after that, before giving up
  std::chrono::milliseconds window_close_wait{3000};
};
TabEndTimings& tab_end_timings();

// Ends the session's own tab as its terminal does when the tab closes: a hang-up to the tab
// leader's process group and to the foreground group of its terminal, then, while they linger,
// a plain request to end. Succeeds once the tab leader has ended; the terminal then closes the
// tab (and a window left without tabs) itself. Refuses when the tab leader is unknown or is no
// longer the host's child.
std::expected<void, std::string> end_session_tab(const TerminalIdentity& identity, const SessionProcesses& processes);

// Closes the session's window when it hosts nothing but the session (its owner has that window
// only, and every process it started belongs to the session), and waits until it has gone.
std::expected<void, std::string> close_session_window(const TerminalIdentity& identity,
                                                      std::optional<std::string_view> session_id);

// On a Wayland desktop, for a session whose window the X server does not show: closes its native
// window through the compositor when that window holds nothing but the session, and waits until
// it has gone; else the refusal (the desktop's, where it offers no route). nullopt outside a
// Wayland session and for a session whose window is an X window.
std::optional<std::expected<void, std::string>> close_native_session_window(const TerminalIdentity& identity,
                                                                           std::optional<std::string_view> session_id);

// The name the user knows the session's terminal by ("xterm", "GNOME Terminal", ...), else
// "the terminal".
std::string terminal_program_name(const TerminalIdentity& identity);

}  // namespace mewlark::terminal
