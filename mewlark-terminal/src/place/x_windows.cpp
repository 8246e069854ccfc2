// Top-level window steps over the platform's window list.

#include "mewlark/terminal/x_windows.h"

#include "mewlark/base/log.h"

namespace mewlark::terminal {

namespace {

// Works on top-level windows through the platform's window list: it finds one by process, raises
// it, asks it to close, and turns terminal errors into text. Raising and closing first check that
// the handle still names a window, and a stale one becomes a refusal with wording for the user
// while the details go to the log. No state is kept between calls.
constexpr const char* kTarget = "mewlark_terminal";
// What the user reads: the platform's own wording stays in the log records.
constexpr const char* kStale = "the window no longer exists";

bool visible_and_titled(platform::Windows& ws, WindowHandle w) {
  if (!ws.is_window_visible(w)) return false;
  auto title = ws.window_title(w);
  return title && !title->empty();
}

}  // namespace

std::string terminal_error_message(const TerminalError& error) {
  if (error.variant == TerminalError::Variant::NoVisibleWindow)
    return "no visible window found for any ancestor of pid " + std::to_string(error.pid);
  // A refusal already carries a full sentence for the user, so it passes through without a prefix.
  if (error.variant == TerminalError::Variant::Refused) return error.detail;
  return "Win32 error: " + error.detail;
}

std::optional<WindowHandle> find_window_of_pid(Pid pid) {
  auto& ws = platform::windows();
  // The first match in the platform's order wins, so a process with several titled windows yields
  // just one of them.
  for (WindowHandle w : ws.top_level_windows())
    if (visible_and_titled(ws, w) && ws.window_process_id(w) == pid) return w;
  return std::nullopt;
}

bool detail::raise_window(WindowHandle window) {
  auto& ws = platform::windows();
  // Restoring comes before activation, so that a minimized window is not activated while still
  // minimized.
  if (ws.is_minimized(window)) ws.restore_window(window);
  return ws.activate_window(window);
}

TerminalResult<void> bring_hwnd_to_foreground(WindowHandle window) {
  if (!platform::windows().is_window(window)) {
    MK_WARN(kTarget, "bring_hwnd_to_foreground: HWND no longer valid", log::number("hwnd_int", window));
    return std::unexpected(TerminalError::refused(kStale));
  }
  // A refused activation is only logged, so success here means that the window existed, not that
  // it is now in front.
  if (!detail::raise_window(window))
    MK_WARN(kTarget, "SetForegroundWindow refused while preparing terminal focus",
            log::number("hwnd_int", window));
  return {};
}

TerminalResult<Pid> close_window_by_hwnd(WindowHandle window) {
  auto& ws = platform::windows();
  if (!ws.is_window(window)) {
    MK_WARN(kTarget, "close_window_by_hwnd: HWND no longer valid", log::number("hwnd_int", window));
    return std::unexpected(TerminalError::refused(kStale));
  }
  if (!ws.request_close(window)) {
    MK_WARN(kTarget, "close_window_by_hwnd: PostMessageW(WM_CLOSE) failed", log::number("hwnd_int", window));
    return std::unexpected(TerminalError::refused("the window could not be asked to close"));
  }
  MK_INFO(kTarget, "posted WM_CLOSE to terminal window", log::number("hwnd_int", window));
  // The close request is only posted and no process was ended, hence pid 0.
  return Pid{0};
}

}  // namespace mewlark::terminal
