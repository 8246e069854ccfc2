#pragma once
// The window route (window.cpp): the session's own window, found by the window evidence, raised,
// typed into as real input once the keyboard focus is proven to be in the session's own pane, and
// closed only when it holds nothing but the session. The editor route (editor.cpp) reaches the
// session's terminal tab first and then takes the same window steps.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/terminal/route.h"
#include "window/evidence.h"

namespace mewlark::terminal {

class SessionWindowRoute : public TerminalRoute {
 public:
  SessionWindowRoute(SessionPlace place, const RouteTimings& timings) : place_(std::move(place)), timings_(timings) {}
  std::string_view name() const override { return "window"; }
  RouteOutcome focus() override;
  // The console path first (a console that takes input records directly, where the platform has
  // one); else the key as real input to the window focus brought forward, once the keyboard focus
  // is proven to be in the session's own pane. Nothing in the window is clicked first: a click can
  // move the focus to another pane.
  RouteOutcome type(std::string_view text) override;
  RouteOutcome close() override;
  bool types_into_active_window() const override { return true; }

 protected:
  // Why the key must not go to the window focus brought forward now, checked just before it.
  virtual std::optional<std::string> refusal_before_key(const FocusedTerminal& focused);
  // Brings the session's window forward (and, where the platform shows tabs as elements, selects
  // the tab named like the session).
  virtual FocusResult focus_window();

  SessionPlace place_;
  RouteTimings timings_;
  std::shared_ptr<TitleMark> mark_;  // the mark written to find the window or its pane, kept until the route is done
  std::optional<FocusResult> focused_;
};

}  // namespace mewlark::terminal
