#pragma once
// One way of reaching a session's own tab, pane or window: focus it, type into it, end it. Each
// program that can be asked (tmux, kitty, WezTerm, Konsole, an editor's bridge, Windows Terminal)
// and each window facility (an X window, a compositor's window) has one implementation; the
// focus, answer and dismiss commands only drive the route `choose_route` gives them, and no other
// code chooses one.
//
// A route acts only on what it proves, just before acting, to be the session's: the tab or pane
// that runs the session's tab leader, or the window that shows it. Whatever it cannot prove it
// refuses with a text for the card; an action that did not happen is never reported as done.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/terminal/place.h"

namespace mewlark::terminal {

// What an action reached.
struct RouteDone {
  Pid pid = 0;                         // the process whose tab, pane or window was acted on
  std::optional<WindowHandle> window;  // the X window that shows the session now, when known
};
using RouteOutcome = std::expected<RouteDone, std::string>;

class TerminalRoute {
 public:
  virtual ~TerminalRoute() = default;
  // "tmux", "kitty", "wezterm", "konsole", "window", "editor", "windows-terminal", "none".
  virtual std::string_view name() const = 0;
  // Shows the session's tab or pane and brings its window forward.
  virtual RouteOutcome focus() = 0;
  // Types the text into the session's tab or pane and nowhere else.
  virtual RouteOutcome type(std::string_view text) = 0;
  // Ends the session's tab or pane, and its window only when that holds nothing else; succeeds
  // once it has gone.
  virtual RouteOutcome close() = 0;
  // True when `type` sends real input to the active window: the caller focuses first and lets the
  // window come forward before it types.
  virtual bool types_into_active_window() const { return false; }
};

}  // namespace mewlark::terminal
