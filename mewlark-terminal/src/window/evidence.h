#pragma once
// The window evidence: the session's window and its own tab, for the routes that act on windows: the X window route,
// the compositor route, and the routes of programs that bring a window forward after they showed
// the session's tab.
//
// A window is the session's on evidence only:
//   1. its recorded console window (WINDOWID, or the window its relay found by its stamp), while
//      that window exists and belongs to the session's host or to a process below it;
//   2. a window whose title carries the session's current (or legacy) stamp and that belongs to
//      them;
//   3. the one window of the nearest process (up to the host) that has windows, when it has
//      exactly one;
//   4. when that process has several, the window whose title takes the session's mark once the
//      mark is written to the session's own terminal device (the pseudo-terminal of its tab, ours
//      to write): the terminal shows a tab's title in the window that shows the tab. The mark is
//      the session's stamp and a token of this action alone; the title is put back once the
//      action is done.
// One terminal process can serve many windows (GNOME Terminal, Xfce Terminal, Konsole): the first
// of several windows of a process is never taken for the session's. Windows of processes above
// the session's host (the terminal an xterm was started from, say) never count.
//
// Which window is the session's says nothing about which of its tabs or panes has the keyboard
// focus: a key is sent only once `key_refusal` has proven that, just before the key. Nothing in
// a terminal window is ever clicked: a click can move the focus to another pane.
//
// On a Wayland desktop the X server (XWayland, which the application runs through) shows only X
// programs. A terminal that is a native Wayland window (foot, kitty, Konsole, GNOME Console) is
// reached through the compositor where it offers a way (sway's IPC socket, KWin's scripting),
// found among the windows of the session's processes by the same evidence. GNOME and other
// compositors offer none, and the actions say so in plain words. Keys synthesised through X never
// reach a native window: nothing is typed there.
//
// What waits is given the waits of the route it serves (RouteTimings).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/process_signals.h"
#include "mewlark/terminal/place.h"
#include "mewlark/terminal/route.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

// What focus brought forward.
struct FocusedTerminal {
  Pid pid = 0;                         // the window's owner, or a route's pid
  std::optional<WindowHandle> window;  // the session's X window, the active window when focus returned
  // Why no key can be sent to what was brought forward at all (a native Wayland window, which X
  // input never reaches): the answer's refusal. Empty where keys may go once `key_refusal` has
  // proven the session's pane.
  std::string no_keys;
};
using FocusResult = std::expected<FocusedTerminal, std::string>;

enum class WindowEvidence { ConsoleWindow, TitleStamp, OnlyWindow, StampWrittenNow };

// The session's mark written to its terminal for as long as this lives; the title is put back
// when it goes. The terminal's device is held open from the first write on, and written (the
// title put back included) only while the window that shows the mark is still the session's.
class TitleMark;

struct SessionWindow {
  WindowHandle window = 0;  // a top-level window
  Pid owner = 0;
  WindowEvidence evidence = WindowEvidence::OnlyWindow;
  std::shared_ptr<TitleMark> mark;  // set when the stamp was written to find the window
};

// The processes a window of the session may belong to: its live members below its host, and the host.
std::vector<Pid> session_window_owners(const SessionPlace& place);

// The session's own terminal device: the pseudo-terminal of its innermost process that has one.
std::optional<std::string> session_terminal_device(const SessionPlace& place);

// The session's own window by the rules above. Fails with the text for the card: no window, or
// several windows and no evidence which one.
std::expected<SessionWindow, std::string> find_session_window(const SessionPlace& place, const RouteTimings& timings);

// True while the window exists and its owner is still the session's host or a process below it.
bool still_session_window(const SessionPlace& place, const SessionWindow& window);

// Just before a key is sent to the session's window: nullopt when the keyboard focus is proven to
// be in the session's own pane, else why not. The window is the active window, still the
// session's, and
//   - holds nothing but the session's terminal: it is the only window of a terminal that shows one
//     terminal per window (xterm, Alacritty), or of a terminal whose only tab is the session's; or
//   - its title, read now, shows the mark this action wrote to the session's own terminal, where
//     the window's title is its active tab's or pane's (kitty, GNOME Terminal, Tilix, ...) or its
//     one terminal's. The mark is written here when `mark` holds none the window shows (and kept
//     there until the caller is done).
// Nothing else counts: a stamp an earlier run left in a title may be a tab's or pane's not shown,
// and terminals whose title tells nothing (Terminator, Konsole) are typed into only when the
// window holds nothing but the session's terminal.
std::optional<std::string> key_refusal(const SessionPlace& place, const RouteTimings& timings,
                                       const SessionWindow& window, std::shared_ptr<TitleMark>& mark);

// Why an answer is not typed into a native Wayland window.
inline constexpr std::string_view kNativeWindowTakesNoKeys =
    "the session's terminal is a native Wayland window, which keys sent by other programs never reach; nothing "
    "was typed";

// Finds the session's window and brings it forward; fails when none is found, when it stopped
// being the session's, or when the window manager (or compositor) did not give it the focus. An X
// window is raised through X11, on sway through sway (whose XWayland ignores X clients asking to
// activate another); a native window through the compositor, or the desktop's refusal. The
// session's terminal may tell which title its window shows for the session (`title_hint`), for a
// native window whose title has lost the stamp. `keep_mark`, when given, receives a stamp written
// to find the window, so the caller keeps it until it has acted.
FocusResult focus_session_window(const SessionPlace& place, const RouteTimings& timings,
                                 std::optional<std::string_view> title_hint = std::nullopt,
                                 std::shared_ptr<TitleMark>* keep_mark = nullptr);

// For a route that tells the session's tab by the title its terminal shows it under (GNOME
// Terminal's tab list): the session's mark written to its own terminal now, as the evidence writes
// it; nullptr when the terminal takes none.
std::shared_ptr<TitleMark> write_title_mark(const SessionPlace& place, Pid owner);
// The title, as read now, shows the mark.
bool title_shows_mark(const TitleMark& mark, std::string_view title);
// The X window that shows the mark: the one window of `owner` whose title shows it (waited for
// as long as the evidence waits for a mark), brought forward as `focus_session_window` brings the
// session's window. Where no X window shows it on a Wayland desktop, the session's native window
// through the compositor.
FocusResult focus_window_showing_mark(const SessionPlace& place, const RouteTimings& timings,
                                      const std::shared_ptr<TitleMark>& mark, Pid owner);

// Ends the session's own tab as its terminal does when the tab closes: a hang-up to the tab
// leader's process group and to the foreground group of its terminal (each process held since it
// was checked), then, while they linger, a plain request to end. Succeeds once the tab leader has
// ended; the terminal then closes the tab (and a window left without tabs) itself. Refuses without
// a recognised host, or when the tab leader is unknown or no longer the host's child.
std::expected<void, std::string> end_session_tab(const SessionPlace& place, const RouteTimings& timings);

// Ends the session's agent alone: its own process and the processes below it (its hooks, its tools
// and what they started), each held since it was checked, with a plain request to end (and leave
// to run on, for one stopped by Ctrl+Z), then a hang-up while the agent lingers. Nothing above the
// agent is signalled, nor its process group: its shell, the user's jobs and its terminal stay.
// Succeeds once the agent has ended.
std::expected<void, std::string> end_agent_alone(const SessionPlace& place, const RouteTimings& timings);

// Waits until the held processes have ended (at most `limit`); true when they have.
bool ended_within(const platform::HeldProcesses& held, std::chrono::milliseconds limit);

// Closes the session's window when it hosts nothing but the session (its owner has that window
// only, and every process it started belongs to the session), and waits until it has gone.
std::expected<void, std::string> close_session_window(const SessionPlace& place, const RouteTimings& timings);

// On a Wayland desktop, for a session whose window the X server does not show: closes its native
// window through the compositor when that window holds nothing but the session, and waits until
// it has gone; else the refusal (the desktop's, where it offers no route). nullopt outside a
// Wayland session and for a session whose window is an X window.
std::optional<std::expected<void, std::string>> close_native_session_window(const SessionPlace& place,
                                                                            const RouteTimings& timings);

}  // namespace mewlark::terminal
