// The window route: the session's own window, found by evidence, raised, typed into as real
// input, closed only when it holds nothing but the session. Editors reach the session's terminal
// tab first and then use the same window steps.

#include <thread>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/chain_focus.h"
#include "mewlark/terminal/ide_bridge.h"
#include "mewlark/terminal/routes.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr const char* kAppTarget = "mewlark_app_lib";
constexpr uint32_t kMaxShortcutIndex = 8;

void pause_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The option index a typed answer stands for: "1" .. "9".
std::optional<uint32_t> choice_index_of(std::string_view text) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '9') return std::nullopt;
  return static_cast<uint32_t>(text[0] - '1');
}

// The foreground path: click into the pane, then the option's key, only into the window the
// focus brought forward as the session's, while it is the active window and shows the session's
// tab.
std::expected<void, std::string> send_choice_to_foreground(uint32_t index, const FocusedTerminal& focused) {
  if (index > kMaxShortcutIndex)
    return std::unexpected("question shortcut index out of range: " + std::to_string(index));
  auto& ws = platform::windows();
  auto foreground = ws.foreground_window();
  // A native Wayland window: X input never reaches it.
  if (!focused.window)
    return std::unexpected(focused.not_shown.empty() ? "the session's terminal window is not known; nothing sent"
                                                     : focused.not_shown);
  if (!foreground) return std::unexpected("no active window before the answer was typed; nothing sent");
  if (*foreground != *focused.window) return std::unexpected("the active window is not the session's terminal; nothing sent");
  if (!focused.shows_session) return std::unexpected(focused.not_shown);
  auto rect = ws.window_rect(*foreground);
  if (!rect) return std::unexpected("the session's window has no geometry to click into; nothing sent");
  const auto point = question_click_point(*rect);
  const auto saved = ws.pointer_position();
  if (!ws.move_pointer(point))
    return std::unexpected("the pointer could not be moved to (" + std::to_string(point.x) + ", " +
                           std::to_string(point.y) + "); nothing sent");
  pause_ms(answer_timings().before_click_ms);
  // The click goes only to the window confirmed active a moment ago.
  if (ws.foreground_window() != foreground) return std::unexpected("the active window changed before the click; nothing sent");
  ws.click();
  pause_ms(answer_timings().after_click_ms);
  if (saved) ws.move_pointer(*saved);
  MK_INFO(kTarget, "focused foreground terminal pane for input", log::number("hwnd", *foreground),
          log::number("click_x", point.x), log::number("click_y", point.y));
  if (ws.foreground_window() != foreground)
    return std::unexpected("the active window changed before the key was sent; nothing sent");
  // The key the desktop passes on to the agent's menu as option index + 1.
  const platform::KeyChord chord = ws.menu_choice_key(index);
  if (!ws.send_key(chord)) return std::unexpected("the X server refused the key input");
  const std::string shortcut = (chord.ctrl ? "Ctrl+" : "") + std::to_string(index + 1);
  MK_INFO(kTarget, "sent native question shortcut to foreground", log::number("choice_index", index),
          log::text("shortcut", shortcut));
  MK_INFO(kTarget, "sent native choice shortcut to foreground", log::number("choice_index", index));
  return {};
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
  // one); else the key as real input to the window focus brought forward.
  RouteOutcome type(std::string_view text) override {
    auto index = choice_index_of(text);
    if (!index) return std::unexpected("only an option's number is typed into a terminal window; nothing sent");
    if (!place_.members.empty()) {
      auto written = write_choice_to_console(place_.members, *index);
      if (written) return RouteDone{*written, std::nullopt};
      MK_DEBUG(kAppTarget, "console input choice failed; falling back to foreground input",
               log::text("session_id", place_.session_id), log::display("error", written.error()));
    }
    if (!focused_) focused_ = focus_window();
    if (!*focused_) return std::unexpected(focused_->error());
    if (auto sent = send_choice_to_foreground(*index, **focused_); !sent) return std::unexpected(sent.error());
    return RouteDone{(*focused_)->pid, (*focused_)->window};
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
  std::shared_ptr<TitleMark> mark_;  // the stamp written to find the window, kept until the route is done
  std::optional<FocusResult> focused_;
};

// Terminals inside an editor: the bridge extension (or the editor's tab elements) shows the
// session's terminal tab, then its window comes forward; closing ends the tab's shell, never the
// editor's window.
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
    if (bridge_on && services_.focus_via_ide_bridge &&
        services_.focus_via_ide_bridge(kind, host, id.pid_chain, place_.session_id))
      return focused_by_active_window(place_, host);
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

  const FocusRoutes& services_;
};

}  // namespace

FocusedTerminal focused_by_active_window(const SessionPlace& place, Pid pid) {
  FocusedTerminal out;
  out.pid = pid;
  auto& ws = platform::windows();
  if (auto active = ws.foreground_window()) {
    const auto owner = ws.window_process_id(*active);
    if (owner && still_session_window(place, SessionWindow{*active, *owner, WindowEvidence::OnlyWindow, nullptr})) {
      out.window = active;
      out.shows_session = true;
    }
  }
  if (!out.shows_session) out.not_shown = "the session's terminal window is not the active window; nothing was typed";
  return out;
}

std::unique_ptr<TerminalRoute> make_window_route(const SessionPlace& place, const FocusRoutes& services) {
  return std::make_unique<WindowRoute>(place, services.tab_elements);
}

std::unique_ptr<TerminalRoute> make_editor_route(const SessionPlace& place, const FocusRoutes& services) {
  return std::make_unique<EditorRoute>(place, services);
}

}  // namespace mewlark::terminal
