// The focus driver: resolve once, choose, focus, log.

#include "mewlark/terminal/focus.h"

#include "mewlark/base/log.h"
#include "mewlark/terminal/place.h"
#include "mewlark/terminal/route.h"

namespace mewlark::terminal {

namespace {
constexpr const char* kTarget = "mewlark_terminal";
}

// Resolves the session's place from the stored sessions, picks one route for it and returns the
// pid which that route focused.
FocusOutcome focus_terminal(std::string_view session_id, const RouteServices& services) {
  MK_INFO(kTarget, "focus_terminal command received", log::text("session_id", session_id));
  // An unset sessions callback counts as an empty store, and an error from the lookup is returned
  // before a route is chosen.
  auto place = place_for_action(session_id, services.sessions ? services.sessions() : std::vector<StoredSession>{});
  if (!place) return std::unexpected(place.error());
  auto route = choose_route(*place, services);
  auto focused = route->focus();
  // The failure is final, as no second route is tried; the log names the route that failed.
  if (!focused) {
    MK_WARN(kTarget, "focus_terminal failed", log::text("session_id", session_id), log::text("route", route->name()),
            log::display("error", focused.error()));
    return std::unexpected(focused.error());
  }
  MK_INFO(kTarget, "focused the session's terminal", log::text("session_id", session_id),
          log::text("route", route->name()), log::number("pid", focused->pid));
  return focused->pid;
}

}  // namespace mewlark::terminal
