// GNOME Terminal's route: a session in a GNOME Terminal tab, shown through the terminal's server
// (platform/gnome_terminal_bus.h). GNOME Terminal gives the program it starts in
// each tab GNOME_TERMINAL_SERVICE and GNOME_TERMINAL_SCREEN; the route reads them from the
// session's tab leader only (the process the server itself started for the tab), never from
// processes further in, whose copies may have come from elsewhere.
//
// - focus: the server is asked whether the tab is still open; the session's mark is written to
//   its own terminal, and the one tab the server lists under that title is the session's. That tab
//   is made its window's shown tab, the window showing the mark is brought forward, and the focus
//   succeeds only once the server says the tab is shown and the active window's title shows the
//   mark. A server that cannot be asked (no bus, no accessibility tree, no tab name in the tab's
//   environment) leaves the window route to bring the window forward, and the focus still
//   succeeds only when the server runs no other tab or the active window shows the mark: else it
//   fails in words, and the card says so.
// - type and close: the window route, which proves the session's tab shown before any key and
//   ends only the session's own tab.
//
// The route is given only to a session whose nearest host is GNOME Terminal's server: inherited
// GNOME_TERMINAL_* values never count.

#include <fmt/format.h>

#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/platform/gnome_terminal_bus.h"
#include "mewlark/platform/windows.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr std::string_view kTarget = "mewlark_terminal";
constexpr std::string_view kTabEnded = "the session's GNOME Terminal tab has closed; nothing was done";
constexpr std::string_view kNotShown =
    "GNOME Terminal did not show the session's tab: another tab stays in front in its window";

struct TabAt {
  size_t window = 0;
  size_t tab = 0;
  bool shown = false;
};

// The one tab of the listing that shows the mark: a tab whose title shows it, or the tab a window
// shows when the window's title does (a window of one tab shows no tab titles at all).
std::expected<std::optional<TabAt>, std::string> tab_showing(const std::vector<platform::GnomeTerminalWindow>& windows,
                                                             const TitleMark& mark) {
  std::optional<TabAt> found;
  for (size_t w = 0; w < windows.size(); ++w) {
    const auto& tabs = windows[w].tabs;
    std::optional<TabAt> here;
    if (title_shows_mark(mark, windows[w].title))
      for (size_t t = 0; t < tabs.size(); ++t)
        if (tabs[t].selected) here = TabAt{w, t, true};
    for (size_t t = 0; t < tabs.size() && !here; ++t)
      if (title_shows_mark(mark, tabs[t].title)) here = TabAt{w, t, tabs[t].selected};
    if (!here) continue;
    if (found) return std::unexpected(std::string("two GNOME Terminal tabs show the session's mark; nothing was done"));
    found = here;
  }
  return found;
}

class GnomeTerminalRoute final : public TerminalRoute {
 public:
  GnomeTerminalRoute(SessionPlace place, const RouteTimings& timings, std::string service, std::string screen,
                     std::string no_server, std::unique_ptr<TerminalRoute> window_route)
      : place_(std::move(place)),
        timings_(timings),
        service_(std::move(service)),
        screen_(std::move(screen)),
        no_server_(std::move(no_server)),
        window_route_(std::move(window_route)) {}

  std::string_view name() const override { return "gnome-terminal"; }

  RouteOutcome focus() override {
    if (!no_server_.empty()) return focus_without_server(no_server_);
    // The tab leader must still be the child the server started for the tab.
    auto leader = platform::process_table().entry(*place_.tab_leader);
    if (!leader || leader->parent_pid != *place_.host) return std::unexpected(std::string(kTabEnded));
    auto server = platform::gnome_terminal_bus().connect(service_, *place_.host);
    if (!server) {
      MK_WARN(kTarget, "GNOME Terminal's server cannot be asked", log::text("error", server.error().text));
      if (server.error().unreachable) return focus_without_server(server.error().text);
      return std::unexpected(server.error().text + "; nothing was done");
    }
    auto open = (*server)->has_screen(screen_);
    if (!open) return std::unexpected(open.error() + "; nothing was done");
    if (!*open) return std::unexpected(std::string(kTabEnded));

    mark_ = write_title_mark(place_, *place_.host);
    if (!mark_)
      return std::unexpected(std::string(
          "the session's GNOME Terminal tab could not be given the mark that tells it from the other tabs; nothing was "
          "done"));
    // The tab takes its new title a moment after the mark is written.
    std::expected<std::optional<TabAt>, std::string> tab = std::optional<TabAt>();
    wait_for(timings_.gnome_terminal.tab_shown_wait, [&] {
      auto windows = (*server)->windows();
      tab = windows ? tab_showing(*windows, *mark_) : std::unexpected(windows.error());
      return !tab || *tab;
    });
    if (!tab) return std::unexpected(tab.error());
    if (!*tab)
      return std::unexpected(std::string("GNOME Terminal lists no tab under the session's mark; nothing was done"));
    if (!(*tab)->shown)
      if (auto shown = (*server)->show_tab((*tab)->window, (*tab)->tab); !shown) return std::unexpected(shown.error());

    // Proven by the server's word and the window's: the session's tab is the one shown, in the
    // active window.
    std::string why;
    const auto shown_in = [&](std::optional<WindowHandle> window) {
      return wait_for(timings_.gnome_terminal.tab_shown_wait, [&] {
        auto windows = (*server)->windows();
        if (!windows) {
          why = windows.error();
          return false;
        }
        auto now = tab_showing(*windows, *mark_);
        if (!now || !*now || !(*now)->shown) {
          why = std::string(kNotShown);
          return false;
        }
        if (window && !active_window_shows_mark(*window)) {
          why = "the window showing the session's tab is not the active window";
          return false;
        }
        return true;
      });
    };
    if (!shown_in(std::nullopt)) return std::unexpected(why + "; nothing was done");
    auto raised = focus_window_showing_mark(place_, timings_, mark_, *place_.host);
    if (!raised) return std::unexpected(raised.error());
    if (!shown_in(raised->window)) return std::unexpected(why);
    MK_INFO(kTarget, "GNOME Terminal tab shown", log::text("session_id", place_.session_id),
            log::number("window_index", static_cast<int64_t>((*tab)->window)),
            log::number("tab_index", static_cast<int64_t>((*tab)->tab)), log::maybe("hwnd_int", raised->window));
    return RouteDone{*place_.host, raised->window, std::nullopt};
  }

  RouteOutcome type(std::string_view text) override { return window_route_->type(text); }
  RouteOutcome close() override { return window_route_->close(); }
  bool types_into_active_window() const override { return window_route_->types_into_active_window(); }

 private:
  bool active_window_shows_mark(WindowHandle window) {
    auto& ws = platform::windows();
    if (ws.foreground_window() != window) return false;
    auto title = ws.window_title(window);
    return title && title_shows_mark(*mark_, *title);
  }

  // The server cannot be asked: the window route brings the session's window forward, and the
  // jump counts only when that window shows the session's tab.
  RouteOutcome focus_without_server(const std::string& why) {
    auto focused = window_route_->focus();
    if (!focused) return focused;
    const auto not_proven = [&] {
      return std::unexpected(fmt::format(
          "GNOME Terminal's window was brought forward, but it cannot be asked to show the session's tab ({}), and "
          "it does not show it",
          why));
    };
    // A server that runs no tab but the session's shows it in whichever window it is.
    if (place_.tab_leader && platform::process_table().children(*place_.host) == std::vector<Pid>{*place_.tab_leader})
      return focused;
    if (!focused->window) return not_proven();
    mark_ = write_title_mark(place_, *place_.host);
    if (!mark_ || !wait_for(timings_.title_mark.shown_wait, [&] { return active_window_shows_mark(*focused->window); }))
      return not_proven();
    MK_INFO(kTarget, "GNOME Terminal window shows the session's tab", log::text("session_id", place_.session_id),
            log::display("server", why));
    return focused;
  }

  // Waits, asking every poll, until `done` holds or `limit` has passed.
  template <class Done>
  bool wait_for(std::chrono::milliseconds limit, Done done) const {
    return wait_until(limit, timings_.gnome_terminal.poll, done);
  }

  SessionPlace place_;
  RouteTimings timings_;
  std::string service_;
  std::string screen_;
  std::string no_server_;  // why the server cannot be asked at all, when it cannot
  std::unique_ptr<TerminalRoute> window_route_;
  std::shared_ptr<TitleMark> mark_;  // kept until the route is done, then the title is put back
};

}  // namespace

std::unique_ptr<TerminalRoute> make_gnome_terminal_route(const SessionPlace& place, const RouteTimings& timings,
                                                         std::unique_ptr<TerminalRoute> window_route) {
  if (!host_is(place, HostProgram::Emulator) || place.host_exe != "gnome-terminal-server") return nullptr;
  // Without its tab (its shell has ended) the window still comes forward, and the jump still
  // counts only when that window shows the session.
  if (!place.tab_leader)
    return std::make_unique<GnomeTerminalRoute>(place, timings, "", "", "the session's tab is not known",
                                                std::move(window_route));
  const auto& table = platform::process_table();
  if (auto leader = table.entry(*place.tab_leader); !leader || leader->parent_pid != *place.host)
    return make_refusing_route("gnome-terminal", std::string(kTabEnded));
  auto service = table.environment_variable(*place.tab_leader, "GNOME_TERMINAL_SERVICE");
  auto screen = table.environment_variable(*place.tab_leader, "GNOME_TERMINAL_SCREEN");
  std::string no_server;
  if (!service || service->empty() || !screen || !platform::is_gnome_terminal_screen_path(*screen))
    no_server = "its tab carries no tab name of GNOME Terminal";
  return std::make_unique<GnomeTerminalRoute>(place, timings, service.value_or(""), screen.value_or(""),
                                              std::move(no_server), std::move(window_route));
}

}  // namespace mewlark::terminal
