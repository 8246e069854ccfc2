/*
 * Finds the desktop window that belongs to a process and brings it forward or asks it to close, or
 * does the same to a window handle the caller already holds. Calls by pid first look up a visible,
 * titled window and then act on its handle. The descendant calls walk the process tree down from a
 * root and try those pid calls on one process after another until one succeeds. No state is kept
 * between calls: windows and processes are read afresh from the platform layer, so a handle may go
 * stale between lookup and use.
 */
#include "mewlark/terminal/x_windows.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "mewlark/base/log.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
// What the user reads: the platform's own wording stays in the log records.
constexpr const char* kStale = "the window no longer exists";

// A window without a title, or with an empty one, does not count as something the user can see,
// even when the platform reports it visible.
bool visible_and_titled(platform::Windows& ws, WindowHandle w) {
  if (!ws.is_window_visible(w)) return false;
  auto title = ws.window_title(w);
  return title && !title->empty();
}

enum class TreeAction { Close, Focus };

// Searches breadth first, starting with the root itself, so the process nearest the root wins. The
// pid returned is the one whose window was acted on, which may be a descendant rather than the
// root.
TerminalResult<Pid> descendant_search(Pid root, TreeAction action) {
  const auto entries = platform::process_table().snapshot();
  if (entries.empty()) return std::unexpected(TerminalError::no_visible_window(root));
  std::unordered_map<Pid, std::vector<Pid>> children;
  for (const auto& e : entries) children[e.parent_pid].push_back(e.pid);

  std::deque<std::pair<Pid, int>> queue{{root, 0}};
  // Parent links can form a loop, for instance when a pid is its own parent. A pid is queued only
  // when its insert here succeeds, so none is tried twice and the walk ends.
  std::set<Pid> visited{root};
  while (!queue.empty()) {
    auto [pid, depth] = queue.front();
    queue.pop_front();
    // Any failure moves the search on, not just a missing window: a process whose window refuses
    // is passed over and its children are tried. Its error is dropped, and a search without
    // success reports no_visible_window for the root.
    auto result = action == TreeAction::Close ? close_host_window(pid) : focus_host_window(pid);
    if (result) {
      if (action == TreeAction::Close) {
        MK_INFO(kTarget, "closed descendant window (conhost-style: shell + child conhost)",
                log::number("host_pid", root), log::number("visible_pid", pid), log::number("depth", depth));
      } else {
        MK_INFO(kTarget, "focused descendant window (conhost-style: shell + child conhost)",
                log::number("host_pid", root), log::number("visible_pid", pid), log::number("depth", depth));
      }
      return pid;
    }
    // A process at the depth limit is still tried, but its children are not queued. With a limit
    // of 3, depths 0 to 3 are tried and depth 4 is never reached.
    if (depth > kMaxDescendantDepth - 1) continue;
    if (auto it = children.find(pid); it != children.end()) {
      for (Pid child : it->second)
        if (visited.insert(child).second) queue.emplace_back(child, depth + 1);
    }
  }
  if (action == TreeAction::Close) {
    MK_WARN(kTarget, "no visible window in descendant tree to close", log::number("host_pid", root));
  } else {
    MK_WARN(kTarget, "no visible window in descendant tree", log::number("host_pid", root));
  }
  return std::unexpected(TerminalError::no_visible_window(root));
}

}  // namespace

// The detail of a refusal reaches the user word for word, so texts passed to
// TerminalError::refused must read as complete messages.
std::string terminal_error_message(const TerminalError& error) {
  if (error.variant == TerminalError::Variant::NoVisibleWindow)
    return "no visible window found for any ancestor of pid " + std::to_string(error.pid);
  if (error.variant == TerminalError::Variant::Refused) return error.detail;
  return "Win32 error: " + error.detail;
}

// The first match in enumeration order wins. A window whose owner cannot be read compares unequal
// to the pid and is skipped.
std::optional<WindowHandle> find_window_of_pid(Pid pid) {
  auto& ws = platform::windows();
  for (WindowHandle w : ws.top_level_windows())
    if (visible_and_titled(ws, w) && ws.window_process_id(w) == pid) return w;
  return std::nullopt;
}

std::optional<OwnedWindow> find_window_of_pids(std::span<const Pid> pids) {
  if (pids.empty()) return std::nullopt;
  // The list runs from the agent outwards: the nearest process with a window is the agent's own
  // terminal, while a farther one (an IDE or session manager above it) is somebody else's window.
  auto& ws = platform::windows();
  std::optional<OwnedWindow> best;
  // One past the last valid rank, which is also what the search below yields for an owner outside
  // the list, so strangers fail the rank test without a check of their own. With pids {30, 20,
  // 10}, a window of 10 has rank 2 and is replaced by a later one of 20 with rank 1.
  size_t best_rank = pids.size();
  for (WindowHandle w : ws.top_level_windows()) {
    if (!visible_and_titled(ws, w)) continue;
    auto owner = ws.window_process_id(w);
    if (!owner) continue;
    const size_t rank = static_cast<size_t>(std::find(pids.begin(), pids.end(), *owner) - pids.begin());
    if (rank >= best_rank) continue;  // among one process's windows the first enumerated wins
    best = OwnedWindow{w, *owner};
    best_rank = rank;
    if (rank == 0) break;
  }
  return best;
}

std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker) {
  return platform::find_window_by_title_marker(marker);
}

// The result tells only whether activation worked; restoring a minimized window comes first and
// its outcome is not looked at.
bool detail::raise_window(WindowHandle window) {
  auto& ws = platform::windows();
  if (ws.is_minimized(window)) ws.restore_window(window);
  return ws.activate_window(window);
}

// Only a stale handle is an error here. A refused activation is logged and still counts as
// success, unlike in focus_window_by_hwnd, so callers must not take success as proof that the
// window is active.
TerminalResult<void> bring_hwnd_to_foreground(WindowHandle window) {
  if (!platform::windows().is_window(window)) {
    MK_WARN(kTarget, "bring_hwnd_to_foreground: HWND no longer valid", log::number("hwnd_int", window));
    return std::unexpected(TerminalError::refused(kStale));
  }
  if (!detail::raise_window(window))
    MK_WARN(kTarget, "SetForegroundWindow refused while preparing terminal focus",
            log::number("hwnd_int", window));
  return {};
}

TerminalResult<Pid> focus_window_by_hwnd(WindowHandle window) {
  auto& ws = platform::windows();
  if (!ws.is_window(window)) {
    MK_WARN(kTarget, "focus_window_by_hwnd: HWND no longer valid", log::number("hwnd_int", window));
    return std::unexpected(TerminalError::refused(kStale));
  }
  if (ws.is_minimized(window)) ws.restore_window(window);
  // A bare handle may name a hidden window, which the lookup by pid would have filtered out; that
  // is why this step is missing from raise_window.
  if (!ws.is_window_visible(window)) ws.show_window(window);
  if (!ws.activate_window(window)) {
    MK_WARN(kTarget, "focus_window_by_hwnd: window manager did not activate the window", log::number("hwnd_int", window));
    return std::unexpected(TerminalError::refused(std::string(kNotActivated)));
  }
  MK_INFO(kTarget, "focused window by HWND (fallback path)", log::number("hwnd_int", window));
  // Only a handle was given, so 0 stands for success without a known process.
  return Pid{0};
}

TerminalResult<Pid> focus_host_window(Pid pid) {
  auto window = find_window_of_pid(pid);
  if (!window) {
    MK_WARN(kTarget, "no visible top-level window owned by host pid; cannot focus", log::number("host_pid", pid));
    return std::unexpected(TerminalError::no_visible_window(pid));
  }
  if (!detail::raise_window(*window)) {
    MK_WARN(kTarget, "window manager did not activate the host window", log::number("host_pid", pid),
            log::number("hwnd_int", *window));
    return std::unexpected(TerminalError::refused(std::string(kNotActivated)));
  }
  MK_INFO(kTarget, "focused host window (window-level only)", log::number("host_pid", pid));
  return pid;
}

// Success means the close request was posted, not that the window is gone; a caller that needs it
// gone has to check for itself.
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
  return Pid{0};
}

TerminalResult<Pid> close_host_window(Pid pid) {
  auto window = find_window_of_pid(pid);
  if (!window) {
    MK_WARN(kTarget, "no visible top-level window owned by host pid; cannot close", log::number("host_pid", pid));
    return std::unexpected(TerminalError::no_visible_window(pid));
  }
  // The window may vanish after the lookup; the handle check inside this call catches that, and
  // its error is passed on unchanged.
  auto closed = close_window_by_hwnd(*window);
  if (!closed) return std::unexpected(closed.error());
  MK_INFO(kTarget, "closed host window by pid", log::number("host_pid", pid), log::number("hwnd_int", *window));
  return pid;
}

TerminalResult<Pid> close_descendant_window(Pid root) { return descendant_search(root, TreeAction::Close); }

TerminalResult<Pid> focus_descendant_window(Pid root) { return descendant_search(root, TreeAction::Focus); }

}  // namespace mewlark::terminal
