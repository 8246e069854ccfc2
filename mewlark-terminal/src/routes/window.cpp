// The window route: the session's own window, found by evidence, raised, typed into as real
// input, closed only when it holds nothing but the session.

#include "routes/window.h"

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/windows.h"
#include "mewlark/terminal/tab_elements.h"
#include "place/front.h"
#include "routes/routes.h"
#include "window/console_choice.h"

namespace mewlark::terminal {

namespace {

// Raises, types into and closes the terminal window found for one session, working from the place_
// the route was built with. focus() stores its result in focused_, and type() reuses it, focusing
// on its own only when nothing is stored yet. type() takes a single option digit, tries the
// console's input first, and falls back on a real key to the foreground window once
// refusal_before_key raises no objection. focused_by_active_window gives the same kind of focus
// result to a route that raised the window by other means.
constexpr const char* kTarget = "mewlark_terminal";

// The option index a typed answer stands for: "1" .. "9".
std::optional<uint32_t> choice_index_of(std::string_view text) {
  // The result counts from zero, so "3" gives 2. Empty text, "0", "12" and a digit above
  // kMaxShortcutIndex + 1 all give nothing, which type() turns into a refusal before any input is
  // sent.
  if (text.size() != 1 || text[0] < '1' || text[0] > static_cast<char>('1' + kMaxShortcutIndex)) return std::nullopt;
  return static_cast<uint32_t>(text[0] - '1');
}

}  // namespace

RouteOutcome SessionWindowRoute::focus() {
  focused_ = focus_window();
  return route_outcome(*focused_);
}

RouteOutcome SessionWindowRoute::type(std::string_view text) {
  auto index = choice_index_of(text);
  if (!index) return std::unexpected("only an option's number is typed into a terminal window; nothing sent");
  if (!place_.members.empty()) {
    // Both are filled in by the callback: reached carries the process that took the choice out to
    // the result, and console_failed records that the console write itself was tried and failed.
    Pid reached = 0;
    std::optional<std::string> console_failed;
    auto written = type_keys(place_, KeyReader::Agent, [&]() -> std::expected<void, std::string> {
      auto to = write_choice_to_console(place_.members, *index);
      if (!to) console_failed = to.error();
      if (!to) return std::unexpected(to.error());
      reached = *to;
      return {};
    });
    if (written) return RouteDone{reached, std::nullopt, std::nullopt};
    // Without console_failed the error came from type_keys and not from the console write, so it
    // ends the call; only a failed write goes on to foreground input.
    if (!console_failed) return std::unexpected(written.error());
    MK_DEBUG(kTarget, "console input choice failed; falling back to foreground input",
             log::text("session_id", place_.session_id), log::display("error", *console_failed));
  }
  // A stored failure counts as a stored result: after a failed focus() this returns the same error
  // without another attempt.
  if (!focused_) focused_ = focus_window();
  if (!*focused_) return std::unexpected(focused_->error());
  const FocusedTerminal& focused = **focused_;
  // A native Wayland window: X input never reaches it.
  if (!focused.window)
    return std::unexpected(focused.no_keys.empty() ? "the session's terminal window is not known; nothing sent"
                                                   : focused.no_keys);
  if (auto refused = refusal_before_key(focused)) {
    MK_WARN(kTarget, "answer not typed: the session's pane is not proven to have the keyboard focus",
            log::text("session_id", place_.session_id), log::number("hwnd_int", *focused.window),
            log::display("error", *refused));
    return std::unexpected(std::move(*refused));
  }
  // The key the desktop passes on to the agent's menu as option index + 1, read by whatever is
  // in front of the session's terminal: proven the session's agent just before.
  auto& ws = platform::windows();
  // The platform picks the chord for the zero-based index, and the key goes out inside type_keys
  // with the agent as the expected reader, as on the console path.
  const platform::KeyChord chord = ws.menu_choice_key(*index);
  auto typed = type_keys(place_, KeyReader::Agent, [&]() -> std::expected<void, std::string> {
    if (!ws.send_key(chord)) return std::unexpected(std::string("the X server refused the key input"));
    return {};
  });
  if (!typed) return std::unexpected(typed.error());
  // Log text only: index 2 gives "Ctrl+3" when the chord holds Ctrl, else "3".
  const std::string shortcut = (chord.ctrl ? "Ctrl+" : "") + std::to_string(*index + 1);
  MK_INFO(kTarget, "sent native question shortcut to foreground", log::number("choice_index", *index),
          log::text("shortcut", shortcut));
  MK_INFO(kTarget, "sent native choice shortcut to foreground", log::number("choice_index", *index));
  return RouteDone{focused.pid, focused.window, std::nullopt};
}

RouteOutcome SessionWindowRoute::close() {
  // A native Wayland window that shows nothing but the session goes through the compositor.
  auto native = close_native_session_window(place_, timings_);
  // Two layers: an empty native means the compositor path gave no answer for this session, while a
  // present one holds success or the reason it failed.
  if (native && *native) return RouteDone{place_.host.value_or(0), std::nullopt, std::nullopt};
  if (native)
    MK_INFO(kTarget, "the session's native window was not closed", log::text("session_id", place_.session_id),
            log::display("error", native->error()));
  // Ending the tab needs both the host and the tab leader, and it is tried even after the native
  // close failed. With either one absent, a native failure is final, and close_session_window runs
  // only when native is empty.
  if (place_.host && place_.tab_leader) return close_by_ending_tab(place_, timings_);
  if (native) return std::unexpected(native->error());
  if (auto closed = close_session_window(place_, timings_); !closed) return std::unexpected(closed.error());
  return RouteDone{place_.host.value_or(0), std::nullopt, std::nullopt};
}

std::optional<std::string> SessionWindowRoute::refusal_before_key(const FocusedTerminal& focused) {
  // Reads focused.window without a check, so callers must have ruled out an absent window first,
  // as type() does. An empty result means the key may go out.
  return key_refusal(place_, timings_, SessionWindow{*focused.window, focused.pid, WindowEvidence::OnlyWindow, nullptr},
                     mark_);
}

FocusResult SessionWindowRoute::focus_window() {
  // The mark is handed over by address so that it lives in the route and is still there for the
  // key_refusal check in type().
  auto focused = focus_session_window(place_, timings_, std::nullopt, &mark_);
  if (!focused || !focused->window) return focused;
  // Where the platform shows tabs as elements (UI Automation), the tab named like the session.
  if (auto title = trimmed_non_empty(place_.identity.console_title)) {
    // The tab switch is an extra: whatever its outcome, the focus result from above is returned
    // unchanged, and a failed call leaves only a debug record.
    auto outcome = switch_wt_tab_by_title(*focused->window, *title, to_lower(*title));
    if (outcome && *outcome == TabSwitch::Matched)
      MK_INFO(kTarget, "WT tab switch: matched", log::text("target_title", *title));
    else if (!outcome)
      MK_DEBUG(kTarget, "WT tab switch: UIA call failed", log::display("error", outcome.error()));
  }
  return focused;
}

FocusedTerminal focused_by_active_window(const SessionPlace& place, Pid pid) {
  FocusedTerminal out;
  // The caller's pid is reported as given, even when another process owns the active window; only
  // the window field depends on the check below.
  out.pid = pid;
  auto& ws = platform::windows();
  if (auto active = ws.foreground_window()) {
    const auto owner = ws.window_process_id(*active);
    // The active window is accepted only if its owner is known and it still passes as this
    // session's window. Otherwise window stays empty and no_keys says why nothing may be typed.
    if (owner && still_session_window(place, SessionWindow{*active, *owner, WindowEvidence::OnlyWindow, nullptr}))
      out.window = active;
  }
  if (!out.window) out.no_keys = "the session's terminal window is not the active window; nothing was typed";
  return out;
}

std::unique_ptr<TerminalRoute> make_window_route(const SessionPlace& place, const RouteTimings& timings) {
  return std::make_unique<SessionWindowRoute>(place, timings);
}

}  // namespace mewlark::terminal
