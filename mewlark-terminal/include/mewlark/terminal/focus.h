#pragma once
// The focus command behind `focus_terminal`: copy a session's terminal identity out of the
// session store, refuse a session with nothing to locate its terminal by, prove where it runs now
// (resolver.h) and drive the one route that reaches it (routes.h). The services the routes need
// from the application (its settings and session store, and the tab routes of editors, WezTerm and
// Windows Terminal) are handed in here.
//
// The routes block their thread for the window and process calls; run them off the UI thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mewlark/terminal/chain_focus.h"
#include "mewlark/terminal/ide_bridge.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/place.h"

namespace mewlark::terminal {

// The dispatch's own copy of one session's identity, taken under the store's lock.
struct FocusTarget {
  std::string session_id;  // the id asked for
  TerminalIdentity identity;
  std::vector<std::string> sessions_in_store;
  std::optional<uint64_t> inferred_tab_index;

  std::optional<uint64_t> effective_tab_index() const {
    return identity.tab_index ? identity.tab_index : inferred_tab_index;
  }
};

// The routes' copy of a session's place.
FocusTarget focus_target_of(const SessionPlace& place);

// What the session store gives for one id, copied under its lock: the ids of all sessions in
// the store's order, and the session's identity when the id is there.
struct StoreCopy {
  std::vector<std::string> sessions_in_store;
  std::optional<TerminalIdentity> identity;
};

using FocusOutcome = std::expected<Pid, std::string>;

struct FocusRoutes {
  // Required: copies the store's ids and the session's identity under the store's lock.
  std::function<StoreCopy(std::string_view session_id)> lookup;
  // A boolean setting with its default (the IDE bridge switches); absent: the default.
  std::function<bool(std::string_view key, bool default_value)> read_bool_setting;
  // Hands the focus to the IDE bridge extension; true when it focused the terminal.
  std::function<bool(std::string_view host_kind, Pid host_pid, std::span<const Pid> pid_chain,
                     std::string_view session_id)>
      focus_via_ide_bridge = [](std::string_view host_kind, Pid host_pid, std::span<const Pid> pid_chain,
                                std::string_view session_id) {
        return terminal::focus_via_ide_bridge(host_kind, host_pid, pid_chain, session_id);
      };
  // Selects the IDE terminal tab; the host pid on success.
  std::function<FocusOutcome(Pid host_pid, const std::optional<std::string>& automation_id,
                             const std::optional<std::string>& name, std::optional<uint64_t> tab_index)>
      switch_ide_terminal_tab;
  // The tab ordinal inferred from sibling sessions of the same Windows Terminal.
  std::function<std::optional<uint64_t>(std::string_view session_id, uint32_t wt_pid,
                                        std::optional<WindowHandle> wt_hwnd)>
      infer_wt_tab_ordinal;
  // The WezTerm route; nullopt when it did not handle the session.
  std::function<std::optional<FocusOutcome>(const FocusTarget& target)> focus_wezterm_session;
  // The Windows Terminal route, with the needle and the effective tab index.
  std::function<FocusOutcome(const FocusTarget& target, std::string_view needle)> focus_wt_tab;
  // Tab elements for the window route's title match.
  TabElementSource tab_elements = platform_tab_elements();
};

// The session's place for an action: its identity copied from the store and proven against the
// live process table; fails for a session with nothing to locate its terminal by.
std::expected<SessionPlace, std::string> session_place_for(std::string_view session_id, const FocusRoutes& routes);

// The text with surrounding Unicode white space removed; nothing when absent or blank.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// "[mk-" + the first 8 characters of the id after a leading "codex:" or "aider-live:" + "]".
std::string title_stamp_for_session(std::string_view session_id);
// The current stamp and the legacy "[tn-...]" stamp, in that order.
std::pair<std::string, std::string> session_title_stamps(std::string_view session_id);

// The pid whose window was brought forward (0 when reached by a bare window handle), or the
// error text for the page.
FocusOutcome focus_session_terminal(std::string_view session_id, const FocusRoutes& routes);
// The command: logs its receipt and runs the dispatch.
FocusOutcome focus_terminal(std::string_view session_id, const FocusRoutes& routes);

}  // namespace mewlark::terminal
