#pragma once
// Window-level terminal location: finding top-level windows by owner process, by a list of
// processes or by a marker in the title; bringing a window to the foreground; asking a window to
// close; and finding a window through a process's descendants. `TerminalError` is the error of
// every terminal routine.
//
// Each search keeps its target and result to itself for the length of the call (nothing is kept
// in a process-wide record), so overlapping searches from several threads never see each other's
// targets or results.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "mewlark/platform/process_table.h"
#include "mewlark/platform/windows.h"

namespace mewlark::terminal {

using platform::Pid;
using platform::WindowHandle;

struct TerminalError {
  // Refused: the system refused the action (the window manager did not activate the window); its
  // text is shown as it is.
  enum class Variant : uint8_t { NoVisibleWindow, Win32, Refused };
  Variant variant = Variant::Win32;
  Pid pid = 0;         // NoVisibleWindow: the pid that was searched
  std::string detail;  // Win32, Refused: the failure text

  static TerminalError no_visible_window(Pid pid) { return {Variant::NoVisibleWindow, pid, {}}; }
  static TerminalError win32(std::string detail) { return {Variant::Win32, 0, std::move(detail)}; }
  static TerminalError refused(std::string detail) { return {Variant::Refused, 0, std::move(detail)}; }
  bool operator==(const TerminalError&) const = default;
};

// What a focus the window manager refused reports: the window was not made the active window
// (some window managers only mark it as wanting attention).
inline constexpr std::string_view kNotActivated = "the window manager did not bring the session's window to the front";

// "no visible window found for any ancestor of pid {}", "Win32 error: {}", or a refusal's text.
std::string terminal_error_message(const TerminalError& error);

template <class T>
using TerminalResult = std::expected<T, TerminalError>;

// The first visible, titled top-level window owned by the pid, in enumeration order.
std::optional<WindowHandle> find_window_of_pid(Pid pid);

struct OwnedWindow {
  WindowHandle window = 0;
  Pid pid = 0;  // the owner among the given pids
};
// A visible, titled top-level window owned by one of the pids: the one of the earliest pid in the
// list that has any (the list goes from the agent outwards), the first enumerated among its windows.
std::optional<OwnedWindow> find_window_of_pids(std::span<const Pid> pids);

// The first visible top-level window whose title contains the marker, letter case ignored.
std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker);

// Restores a minimised window and makes it the foreground window; a refusal is only logged.
TerminalResult<void> bring_hwnd_to_foreground(WindowHandle window);
// As above, showing a hidden window too; succeeds with 0, fails with Refused when the window did
// not become the active window.
TerminalResult<Pid> focus_window_by_hwnd(WindowHandle window);
// Focuses the pid's own window; succeeds with the pid, fails with Refused when the window did not
// become the active window.
TerminalResult<Pid> focus_host_window(Pid pid);
// Asks the window to close without waiting; succeeds with 0.
TerminalResult<Pid> close_window_by_hwnd(WindowHandle window);
// Closes the pid's own window; succeeds with the pid.
TerminalResult<Pid> close_host_window(Pid pid);

// The deepest descendant level a tree search tries (the root is depth 0).
inline constexpr int kMaxDescendantDepth = 4;
// Tries the root's window, then its descendants breadth first down to depth 4, each pid once;
// succeeds with the pid whose window was acted on.
TerminalResult<Pid> close_descendant_window(Pid root);
TerminalResult<Pid> focus_descendant_window(Pid root);

namespace detail {
// Restore when minimised, then activate; true when the window became the foreground window.
bool raise_window(WindowHandle window);
}  // namespace detail

}  // namespace mewlark::terminal
