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

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/terminal/place.h"
#include "mewlark/terminal/route_timings.h"

namespace mewlark::terminal {

// A close that found nothing of the session's own left to end: its terminal, which may be in use,
// was left as it is.
struct LeftAlone {
  // The newer session the session's agent process runs now; none when the agent has ended.
  std::optional<std::string> running_session_id;
};

// What an action reached.
struct RouteDone {
  Pid pid = 0;                         // the process whose tab, pane or window was acted on
  std::optional<WindowHandle> window;  // the X window that shows the session now, when known
  std::optional<LeftAlone> left_alone;  // close only: why nothing was ended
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

// Whether the WezTerm integration and its command line are switched on.
struct WezTermSwitches {
  bool support = false;
  bool cli = false;
};

// What the focus, answer and dismiss commands and their routes may ask of the application. Each
// function is optional: without it they act as on an application with an empty store and every
// setting at its default (WezTerm switched off).
struct RouteServices {
  // Every session of the store, copied under its lock, in the store's order.
  std::function<std::vector<StoredSession>()> sessions;
  // A boolean setting, with its default.
  std::function<bool(std::string_view key, bool default_value)> setting;
  // The WezTerm switches as the application's setting has them now.
  std::function<WezTermSwitches()> wezterm;
  // Changes a session's identity under the store's lock: `change` gets the identity the store
  // holds now and says whether it changed it (the application then announces the session anew).
  // Nothing happens for a session that has gone.
  std::function<void(std::string_view session_id, const std::function<bool(TerminalIdentity&)>& change)>
      update_identity;
  // How long the routes wait for what they asked (route_timings.h).
  RouteTimings timings;
};

// The route that reaches the session's place; never null (a route that refuses, with its reason,
// at worst).
std::unique_ptr<TerminalRoute> choose_route(const SessionPlace& place, const RouteServices& services);

// An answer is typed as one key: "1" to "9", the option indexes 0 to 8.
inline constexpr uint32_t kMaxShortcutIndex = 8;
// Why an option beyond the ninth is not typed.
inline std::string shortcut_out_of_range(uint32_t index) {
  return "native question shortcut index out of range: " + std::to_string(index);
}

}  // namespace mewlark::terminal
