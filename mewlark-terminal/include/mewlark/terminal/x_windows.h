#pragma once
// The desktop's top-level windows as the terminal layer acts on them: the first window of a
// process (for a program's own window: Windows Terminal's, an editor's), bringing a window to the
// foreground, asking a window to close. Which window is a session's is decided by the window
// evidence (window/evidence.h), never by "the first window of the process". `TerminalError` is
// the error of the window steps and of the routes built on them.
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

// Restores a minimised window and makes it the foreground window; a refusal is only logged.
TerminalResult<void> bring_hwnd_to_foreground(WindowHandle window);
// Asks the window to close without waiting; succeeds with 0.
TerminalResult<Pid> close_window_by_hwnd(WindowHandle window);

namespace detail {
// Restore when minimised, then activate; true when the window became the foreground window.
bool raise_window(WindowHandle window);
}  // namespace detail

}  // namespace mewlark::terminal
