#pragma once
// Windows Terminal's route (windows_terminal.cpp): the session's tab, recorded by its Terminal's
// pid, window, console window, tab identity and position. Focus takes the tab ordinal (recorded,
// else inferred from the other sessions of the same Terminal window), the Terminal's own
// `wt -w 0 focus-tab -t <n>` command line, and tab selection through UI Automation (console
// window, identity, ordinal) before the window is raised; close selects the tab the same way and
// sends Ctrl+Shift+W only while the Terminal's window is the active window.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mewlark/terminal/place.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

// The first tab ordinal of the Terminal window that no sibling session claims (by its recorded
// tab index or by its tab name), only when it is the only unclaimed one. Call it outside the
// store's lock: it walks the window's tabs.
std::optional<uint64_t> infer_wt_tab_ordinal(std::span<const StoredSession> sessions, std::string_view session_id,
                                             uint32_t wt_pid, std::optional<int64_t> wt_hwnd);

// The wait for `wt` is bounded so that a Terminal that never answers cannot hold a focus worker.
inline constexpr std::chrono::milliseconds kWtFocusTabTimeLimit{5000};

// Runs `wt -w 0 focus-tab -t <ordinal>` (LOCALAPPDATA's Microsoft/WindowsApps/wt.exe when it
// exists, else "wt" on PATH) and gives its exit code, or the failure's text.
std::expected<uint32_t, std::string> run_wt_focus_tab(uint64_t ordinal);

struct WtFocusRequest {
  uint32_t wt_pid = 0;
  std::optional<WindowHandle> wt_hwnd;
  std::optional<WindowHandle> console_hwnd;
  std::optional<std::string> tab_automation_id;
  std::string needle;
  std::optional<uint64_t> tab_ordinal;
};
// Fails only when the Terminal has no window; succeeds with wt_pid otherwise.
TerminalResult<Pid> focus_wt_tab(const WtFocusRequest& request);

}  // namespace mewlark::terminal
