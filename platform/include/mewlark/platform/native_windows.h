#pragma once
// Windows that the X server does not show: native Wayland windows, reached through the
// compositor where it offers a route (sway's IPC socket, KWin's scripting over D-Bus). GNOME and
// other compositors offer none, and the error says so. The route is chosen at run time from the
// desktop the application runs in; the fake serves a scripted window list and records what was
// done to it.
//
// How a caller uses it: `x_window_route` or `native_window_route` (as the session's window was
// found on the X display or not) tells which facility reaches it (the X11 one of windows.h, this
// one, or none with its refusal text); `pick_session_window` picks the session's window from the
// compositor's list; then `activate` or `close` acts on it, each re-checking that the window is
// still there.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/platform/windows.h"

namespace mewlark::platform {

// Which facility reaches a window. `Gnome` and `None` reach nothing: the desktop has no way for
// another program to raise or close a native window.
enum class WindowRoute : uint8_t { X11, Sway, KWin, Gnome, None };

// "x11", "sway", "kwin", "gnome", "none".
std::string_view window_route_key(WindowRoute route);

// The desktop this process runs in.
struct DesktopFacts {
  bool wayland = false;                 // a Wayland session (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland)
  std::optional<std::string> swaysock;  // sway's IPC socket ($SWAYSOCK, present and not empty)
  bool kwin = false;                    // KWin owns org.kde.KWin on the session bus
  bool gnome = false;                   // XDG_CURRENT_DESKTOP names GNOME, or mutter is on the bus
  std::string desktop;                  // XDG_CURRENT_DESKTOP as given, for messages
};

// The route for a native (non-X) window of this desktop; X11 outside a Wayland session, where
// every window is an X window.
WindowRoute native_window_route(const DesktopFacts& facts);
// The route for an X window. sway's XWayland ignores activation asked by other X clients, so
// sway's IPC serves X windows there too; elsewhere X11 does.
WindowRoute x_window_route(const DesktopFacts& facts);
// The error for a route that reaches nothing: "GNOME does not let other programs raise or close
// this window" on GNOME, and the same sentence naming the desktop (or "This Wayland desktop")
// elsewhere.
std::string no_route_message(WindowRoute route, const DesktopFacts& facts);

// One top-level window as the compositor reports it.
struct NativeWindow {
  std::string id;  // the compositor's own id: sway's con_id, KWin's internal id
  Pid pid = 0;     // the client process (0 when the compositor does not know it)
  std::string title;
  std::string app_id;  // Wayland app id, or X11 class
  bool focused = false;
  std::optional<WindowHandle> x11_window;  // an XWayland window's X id

  bool operator==(const NativeWindow&) const = default;
};

// One compositor's route.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  virtual WindowRoute route() const = 0;
  // Every normal top-level window, in the compositor's order.
  virtual std::expected<std::vector<NativeWindow>, std::string> list() = 0;
  // Raises and focuses the window, then confirms that it holds the focus: an activation the
  // compositor did not carry out is an error.
  virtual std::expected<void, std::string> activate(const NativeWindow& window) = 0;
  // Asks the window's program to close it, as its close button does, without waiting for it.
  virtual std::expected<void, std::string> close(const NativeWindow& window) = 0;
};

// What the session's window is looked up by.
struct WindowQuery {
  std::vector<Pid> pids;    // the session's processes up to its terminal host, nearest first
  std::string title_stamp;  // "[mk-" + the first 8 characters of the session id + "]"
};

// How a window was tied to the session.
enum class WindowMatch : uint8_t { TitleStamp, OnlyWindowOfChain };

struct SessionWindow {
  NativeWindow window;
  WindowMatch match = WindowMatch::TitleStamp;
};

// The session's window among the windows of the query's processes: the one whose title carries
// the stamp (letter case aside), when exactly one does; else, when no title carries it, the only
// window of the nearest of those processes that has windows. A window of another process never
// counts, whatever its title. Never a guess among several: two stamped windows, or several windows
// of that process without the stamp, give an error saying so.
std::expected<SessionWindow, std::string> pick_session_window(const std::vector<NativeWindow>& windows,
                                                              const WindowQuery& query);

// The desktop, read afresh: the environment, and the session bus for KWin.
DesktopFacts read_desktop_facts();
// The route serving native windows of this desktop, made for one action (sway's socket, KWin's
// bus connection, or the refusal).
std::unique_ptr<NativeWindows> native_windows_for(const DesktopFacts& facts);

}  // namespace mewlark::platform

namespace mewlark {
// The process-wide backend is the desktop itself: each call reads the desktop afresh and hands
// out its route. Tests install a fake.
template <>
struct DefaultBackend<platform::NativeWindows> {
  static platform::NativeWindows& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline NativeWindows& native_windows() { return Backend<NativeWindows>::get(); }
using ScopedNativeWindows = ScopedBackend<NativeWindows>;
}  // namespace mewlark::platform
