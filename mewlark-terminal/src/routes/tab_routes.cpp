/*
 * Fills the callbacks of a FocusRoutes table with the terminal functions for IDE tabs, Windows
 * Terminal tabs and WezTerm sessions. The service functions are moved into the callbacks, so they
 * live as long as the table keeps those.
 */
#include "mewlark/terminal/tab_routes.h"

#include "mewlark/terminal/tab_elements.h"

namespace mewlark::terminal {

void install_tab_routes(FocusRoutes& routes, TabRouteServices services) {
  routes.switch_ide_terminal_tab = [](Pid host_pid, const std::optional<std::string>& automation_id,
                                      const std::optional<std::string>& name,
                                      std::optional<uint64_t> tab_index) -> FocusOutcome {
    auto switched = switch_ide_terminal_tab(host_pid, automation_id, name, tab_index);
    // Callers of the route get a plain text instead of the typed error.
    if (!switched) return std::unexpected(terminal_error_message(switched.error()));
    return *switched;
  };
  routes.infer_wt_tab_ordinal = [facts = std::move(services.session_tab_facts)](
                                    std::string_view session_id, uint32_t wt_pid,
                                    std::optional<WindowHandle> wt_hwnd) -> std::optional<uint64_t> {
    // Session facts are fetched anew at each call; with no provider the inference runs on an empty
    // list.
    const std::vector<SessionTabFacts> sessions = facts ? facts() : std::vector<SessionTabFacts>{};
    return infer_wt_tab_ordinal(sessions, session_id, wt_pid, wt_hwnd);
  };
  routes.focus_wezterm_session = [wezterm = std::move(services.wezterm)](const FocusTarget& target) {
    return focus_wezterm_session(target, wezterm);
  };
  routes.focus_wt_tab = focus_wt_tab_route;
}

}  // namespace mewlark::terminal
