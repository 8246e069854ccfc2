// The window route: the session's own window, found by evidence, raised, typed into as real
// input, closed only when it holds nothing but the session. Editors reach the session's terminal
// tab first and then use the same window steps.

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/chain_focus.h"
#include "mewlark/terminal/ide_bridge.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr const char* kAppTarget = "mewlark_app_lib";
constexpr uint32_t kMaxShortcutIndex = 8;

// The option index a typed answer stands for: "1" .. "9".
std::optional<uint32_t> choice_index_of(std::string_view text) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '9') return std::nullopt;
  return static_cast<uint32_t>(text[0] - '1');
}

class WindowRoute : public TerminalRoute {
 public:
  WindowRoute(SessionPlace place, TabElementSource tab_elements)
      : place_(std::move(place)), tab_elements_(std::move(tab_elements)) {}
  std::string_view name() const override { return "window"; }

  RouteOutcome focus() override {
    focused_ = focus_window();
    return route_outcome(*focused_);
  }

  // The console path first (a console that takes input records directly, where the platform has
  // one); else the key as real input to the window focus brought forward, once the keyboard focus
  // is proven to be in the session's own pane. Nothing in the window is clicked first: a click can
  // move the focus to another pane.
  RouteOutcome type(std::string_view text) override {
    auto index = choice_index_of(text);
    if (!index) return std::unexpected("only an option's number is typed into a terminal window; nothing sent");
    if (!place_.members.empty()) {
      auto written = write_choice_to_console(place_.members, *index);
      if (written) return RouteDone{*written, std::nullopt};
      MK_DEBUG(kAppTarget, "console input choice failed; falling back to foreground input",
               log::text("session_id", place_.session_id), log::display("error", written.error()));
    }
    if (*index > kMaxShortcutIndex)
      return std::unexpected("question shortcut index out of range: " + std::to_string(*index));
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
    // The key the desktop passes on to the agent's menu as option index + 1.
    auto& ws = platform::windows();
    const platform::KeyChord chord = ws.menu_choice_key(*index);
    if (!ws.send_key(chord)) return std::unexpected(std::string("the X server refused the key input"));
    const std::string shortcut = (chord.ctrl ? "Ctrl+" : "") + std::to_string(*index + 1);
    MK_INFO(kTarget, "sent native question shortcut to foreground", log::number("choice_index", *index),
            log::text("shortcut", shortcut));
    MK_INFO(kTarget, "sent native choice shortcut to foreground", log::number("choice_index", *index));
    return RouteDone{focused.pid, focused.window};
  }

  RouteOutcome close() override {
    // A native Wayland window that shows nothing but the session goes through the compositor.
    auto native = close_native_session_window(place_);
    if (native && *native) return RouteDone{place_.host.value_or(0), std::nullopt};
    if (native)
      MK_INFO(kTarget, "the session's native window was not closed", log::text("session_id", place_.session_id),
              log::display("error", native->error()));
    if (place_.host && place_.tab_leader) return close_by_ending_tab(place_);
    if (native) return std::unexpected(native->error());
    if (auto closed = close_session_window(place_); !closed) return std::unexpected(closed.error());
    return RouteDone{place_.host.value_or(0), std::nullopt};
  }

  bool types_into_active_window() const override { return true; }

 protected:
  // Why the key must not go to the window focus brought forward now, checked just before it.
  virtual std::optional<std::string> refusal_before_key(const FocusedTerminal& focused) {
    return key_refusal(place_, SessionWindow{*focused.window, focused.pid, WindowEvidence::OnlyWindow, nullptr}, mark_);
  }

  virtual FocusResult focus_window() {
    auto focused = focus_session_window(place_, std::nullopt, &mark_);
    if (!focused || !focused->window) return focused;
    // Where the platform shows tabs as elements (UI Automation), the tab named like the session.
    if (auto title = non_empty_trimmed(place_.identity.console_title)) {
      auto outcome = switch_wt_tab_by_title(*focused->window, *title, to_lower(*title), tab_elements_);
      if (outcome && *outcome == TabSwitch::Matched)
        MK_INFO(kTarget, "WT tab switch: matched", log::text("target_title", *title));
      else if (!outcome)
        MK_DEBUG(kTarget, "WT tab switch: UIA call failed", log::display("error", outcome.error()));
    }
    return focused;
  }

  SessionPlace place_;
  TabElementSource tab_elements_;
  std::shared_ptr<TitleMark> mark_;  // the mark written to find the window or its pane, kept until the route is done
  std::optional<FocusResult> focused_;
};

// Terminals inside an editor: the bridge extension (or the editor's tab elements) shows the
// session's terminal tab, then its window comes forward; closing ends the tab's shell, never the
// editor's window.
//
// An editor's window tells nothing of which of its parts has the keyboard focus. A key is sent
// only after the bridge extension reported that it focused the terminal of a process of the
// session, and only while the editor's one window is the active window: with several windows the
// terminal may be in another one. Without the bridge nothing is typed.
class EditorRoute final : public WindowRoute {
 public:
  EditorRoute(SessionPlace place, const FocusRoutes& services)
      : WindowRoute(std::move(place), services.tab_elements), services_(services) {}
  std::string_view name() const override { return "editor"; }

  RouteOutcome close() override {
    if (place_.host && place_.tab_leader) return close_by_ending_tab(place_);
    return std::unexpected(place_.identity.host_kind.value_or("the editor") +
                           " is an embedded/multi-workspace host; refusing to close the whole app window");
  }

 private:
  FocusResult focus_window() override {
    const TerminalIdentity& id = place_.identity;
    const std::string kind = id.host_kind.value_or("vscode");
    const Pid host = id.host_pid.value_or(place_.host.value_or(0));
    if (host == 0) return WindowRoute::focus_window();
    const bool vscode_family = kind == "vscode" || kind == "cursor";
    bool bridge_on = false;
    if (vscode_family && !id.pid_chain.empty()) {
      const char* setting =
          kind == "cursor" ? "integrations.cursor_bridge_enabled" : "integrations.vscode_bridge_enabled";
      bridge_on = services_.read_bool_setting ? services_.read_bool_setting(setting, true) : true;
    }
    bridge_focused_ = bridge_on && services_.focus_via_ide_bridge &&
                      services_.focus_via_ide_bridge(kind, host, id.pid_chain, place_.session_id);
    if (bridge_focused_) return focused_by_active_window(place_, host);
    if ((id.tab_automation_id || id.tab_name || id.tab_index) && services_.switch_ide_terminal_tab) {
      if (auto switched = services_.switch_ide_terminal_tab(host, id.tab_automation_id, id.tab_name, id.tab_index))
        return focused_by_active_window(place_, *switched);
    }
    if (vscode_family && !bridge_on && !id.pid_chain.empty())
      MK_INFO(kAppTarget, "VS Code/Cursor bridge disabled by setting; falling back to UIA/window focus",
              log::text("session_id", place_.session_id), log::text("host_kind", kind), log::number("host_pid", host));
    auto focused = WindowRoute::focus_window();
    if (focused)
      MK_INFO(kAppTarget, "focused VS Code/Cursor terminal window", log::text("session_id", place_.session_id),
              log::number("host_pid", host), log::number("hwnd_int", focused->window.value_or(0)));
    return focused;
  }

  std::optional<std::string> refusal_before_key(const FocusedTerminal& focused) override {
    const std::string editor = host_name_for_user(place_);
    if (!bridge_focused_)
      return editor + " does not show which of its parts has the keyboard focus, and its bridge extension did not "
                      "focus the session's terminal; nothing was typed";
    auto& ws = platform::windows();
    const Pid host = place_.identity.host_pid.value_or(place_.host.value_or(0));
    size_t windows = 0;
    for (WindowHandle w : ws.top_level_windows())
      if (ws.is_window_visible(w) && ws.window_process_id(w) == host) ++windows;
    if (windows != 1)
      return editor + " shows " + std::to_string(windows) +
             " windows, and which of them holds the session's terminal cannot be told; nothing was typed";
    if (ws.foreground_window() != focused.window || ws.window_process_id(*focused.window) != host)
      return std::string("the editor's window is not the active window; nothing was typed");
    return std::nullopt;
  }

  const FocusRoutes& services_;
  bool bridge_focused_ = false;  // the bridge extension focused the session's terminal in this action
};

}  // namespace

FocusedTerminal focused_by_active_window(const SessionPlace& place, Pid pid) {
  FocusedTerminal out;
  out.pid = pid;
  auto& ws = platform::windows();
  if (auto active = ws.foreground_window()) {
    const auto owner = ws.window_process_id(*active);
    if (owner && still_session_window(place, SessionWindow{*active, *owner, WindowEvidence::OnlyWindow, nullptr}))
      out.window = active;
  }
  if (!out.window) out.no_keys = "the session's terminal window is not the active window; nothing was typed";
  return out;
}

std::unique_ptr<TerminalRoute> make_window_route(const SessionPlace& place, const FocusRoutes& services) {
  return std::make_unique<WindowRoute>(place, services.tab_elements);
}

std::unique_ptr<TerminalRoute> make_editor_route(const SessionPlace& place, const FocusRoutes& services) {
  return std::make_unique<EditorRoute>(place, services);
}

}  // namespace mewlark::terminal
