// The one place that chooses how a session's terminal is reached, and the routes of the programs
// that can be asked directly (tmux, kitty, WezTerm, Windows Terminal), or of none.

#include "routes/routes.h"

#include <thread>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/ui_automation.h"
#include "mewlark/platform/windows.h"
#include "routes/kitty.h"
#include "routes/konsole.h"
#include "routes/tmux.h"
#include "mewlark/terminal/tab_elements.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/wezterm.h"

namespace mewlark::terminal {

std::unique_ptr<TerminalRoute> make_editor_route(const SessionPlace& place, const FocusRoutes& services);

namespace {

constexpr const char* kTarget = "mewlark_terminal";
constexpr const char* kAppTarget = "mewlark_app_lib";

class RefusingRoute final : public TerminalRoute {
 public:
  RefusingRoute(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string_view name() const override { return name_; }
  RouteOutcome focus() override { return std::unexpected(reason_); }
  RouteOutcome type(std::string_view) override { return std::unexpected(reason_); }
  RouteOutcome close() override { return std::unexpected(reason_); }

 private:
  std::string name_;
  std::string reason_;
};

// A session whose chain holds no terminal: no window shows it and nothing can be typed to it;
// ending it ends its agent alone.
class NoTerminalRoute final : public TerminalRoute {
 public:
  explicit NoTerminalRoute(SessionPlace place) : place_(std::move(place)) {}
  std::string_view name() const override { return "none"; }
  RouteOutcome focus() override { return std::unexpected(std::string(kNoTerminal)); }
  RouteOutcome type(std::string_view) override { return std::unexpected(std::string(kNoTerminal)); }
  RouteOutcome close() override {
    if (auto ended = end_agent_alone(place_); !ended) return std::unexpected(ended.error());
    return RouteDone{place_.innermost.value_or(0), std::nullopt};
  }

 private:
  static constexpr std::string_view kNoTerminal =
      "the session runs outside any terminal (no terminal, editor or tmux among its processes); there is nothing "
      "to show or type into";
  SessionPlace place_;
};

class TmuxRoute final : public TerminalRoute {
 public:
  explicit TmuxRoute(SessionPlace place) : place_(std::move(place)) {}
  std::string_view name() const override { return "tmux"; }
  RouteOutcome focus() override { return route_outcome(focus_tmux_pane(place_)); }
  RouteOutcome type(std::string_view text) override {
    if (auto sent = send_tmux_text(place_, text); !sent) return std::unexpected(sent.error());
    return RouteDone{place_.tab_leader.value_or(0), std::nullopt};
  }
  RouteOutcome close() override {
    if (auto killed = kill_tmux_pane(place_); !killed) return std::unexpected(killed.error());
    return RouteDone{place_.tab_leader.value_or(0), std::nullopt};
  }

 private:
  SessionPlace place_;
};

// kitty's remote control; while kitty cannot be asked at all, the window route.
class KittyRoute final : public TerminalRoute {
 public:
  KittyRoute(SessionPlace place, KittyTarget target, std::unique_ptr<TerminalRoute> window)
      : place_(std::move(place)), target_(std::move(target)), window_(std::move(window)) {}
  std::string_view name() const override { return "kitty"; }
  RouteOutcome focus() override {
    auto shown = focus_kitty_session(place_);
    if (shown) return route_outcome(*shown);
    return unreachable("focusing the window instead", KittyError{"", true}, [&] { return window_->focus(); });
  }
  RouteOutcome type(std::string_view text) override {
    auto sent = send_kitty_text(target_, text);
    if (sent) return RouteDone{target_.tab_leader, std::nullopt};
    return unreachable("answering through the window", sent.error(), [&] { return window_->type(text); });
  }
  RouteOutcome close() override {
    auto closed = close_kitty_window(target_);
    if (closed) return RouteDone{target_.tab_leader, std::nullopt};
    return unreachable("ending the session's tab instead", closed.error(), [&] { return window_->close(); });
  }
  // Typing needs no window while kitty answers; through the window route it does.
  bool types_into_active_window() const override { return false; }

 private:
  template <class Fallback>
  RouteOutcome unreachable(std::string_view instead, const KittyError& error, Fallback fallback) {
    if (!error.unreachable) return std::unexpected(error.text);
    MK_WARN(kAppTarget, "kitty's remote control did not answer", log::text("session_id", place_.session_id),
            log::text("instead", instead), log::display("error", error.text));
    return fallback();
  }
  SessionPlace place_;
  KittyTarget target_;
  std::unique_ptr<TerminalRoute> window_;
};

class WezTermRoute final : public TerminalRoute {
 public:
  WezTermRoute(SessionPlace place, const FocusRoutes& services, std::unique_ptr<TerminalRoute> window)
      : place_(std::move(place)), services_(services), window_(std::move(window)) {}
  std::string_view name() const override { return "wezterm"; }
  RouteOutcome focus() override {
    if (services_.focus_wezterm_session)
      if (auto handled = services_.focus_wezterm_session(focus_target_of(place_))) {
        if (!*handled) return std::unexpected(handled->error());
        const FocusedTerminal seen = focused_by_active_window(place_, **handled);
        return RouteDone{seen.pid, seen.window};
      }
    return window_->focus();
  }
  RouteOutcome type(std::string_view text) override { return window_->type(text); }
  // The recorded pane is killed only once WezTerm says, just before, that it still drives the
  // session's own terminal; where that cannot be told, the session's tab is ended instead (its
  // processes, held as they are checked), and a pane that drives another terminal is left alone.
  RouteOutcome close() override {
    const TerminalIdentity& id = place_.identity;
    if (!experimental_flag_enabled(ExperimentalSwitch::WezTermSupport))
      return std::unexpected(std::string("WezTerm support is disabled; skipping close"));
    if (id.wezterm_pane && experimental_flag_enabled(ExperimentalSwitch::WezTermCli)) {
      const std::string& pane = *id.wezterm_pane;
      const auto own = session_terminal_device(place_);
      auto driven = own ? wezterm_pane_terminal(pane, id.wezterm_socket)
                        : std::unexpected(std::string("the session's terminal device is not known"));
      if (driven && *driven == *own) {
        auto closed = close_wezterm_pane(pane, id.wezterm_socket);
        if (!closed) return std::unexpected(terminal_error_message(closed.error()));
        return RouteDone{*closed, std::nullopt};
      }
      if (driven) {
        MK_WARN(kTarget, "WezTerm pane runs none of the session's processes", log::text("pane_id", pane),
                log::text("pane_terminal", *driven), log::text("session_terminal", *own));
        return std::unexpected("WezTerm pane " + pane + " runs something else now; nothing was closed");
      }
      MK_INFO(kTarget, "cannot tell whether the WezTerm pane still runs the session", log::text("pane_id", pane),
              log::display("error", driven.error()));
      if (place_.tab_leader) return close_by_ending_tab(place_);
      return std::unexpected("cannot tell whether WezTerm pane " + pane + " still runs the session (" + driven.error() +
                             "); nothing was closed");
    }
    if (id.wezterm_pane) {
      // The command line is switched off: the pane close says so.
      auto closed = close_wezterm_pane(*id.wezterm_pane, id.wezterm_socket);
      if (!closed) return std::unexpected(terminal_error_message(closed.error()));
      return RouteDone{*closed, std::nullopt};
    }
    if (place_.tab_leader) return close_by_ending_tab(place_);
    return std::unexpected(std::string("wezterm session has no captured pane id; refusing to close whole window"));
  }
  bool types_into_active_window() const override { return true; }

 private:
  SessionPlace place_;
  const FocusRoutes& services_;
  std::unique_ptr<TerminalRoute> window_;
};

// Windows Terminal's tabs (through UI Automation, which only the Windows platform offers).
class WindowsTerminalRoute final : public TerminalRoute {
 public:
  WindowsTerminalRoute(SessionPlace place, const FocusRoutes& services, std::unique_ptr<TerminalRoute> window)
      : place_(std::move(place)), services_(services), window_(std::move(window)) {}
  std::string_view name() const override { return "windows-terminal"; }
  RouteOutcome focus() override {
    if (!services_.focus_wt_tab) return window_->focus();
    FocusTarget target = focus_target_of(place_);
    if (services_.infer_wt_tab_ordinal)
      target.inferred_tab_index =
          services_.infer_wt_tab_ordinal(place_.session_id, *place_.identity.wt_pid, place_.identity.wt_hwnd);
    std::string needle;
    if (auto name = non_empty_trimmed(target.identity.tab_name)) needle = *name;
    else if (auto title = non_empty_trimmed(target.identity.console_title)) needle = *title;
    else needle = title_stamp_for_session(place_.session_id);
    auto focused = services_.focus_wt_tab(target, needle);
    if (!focused) return std::unexpected(focused.error());
    auto seen = focused_by_active_window(place_, *focused);
    return RouteDone{seen.pid, seen.window};
  }
  RouteOutcome type(std::string_view text) override { return window_->type(text); }
  RouteOutcome close() override;
  bool types_into_active_window() const override { return true; }

 private:
  SessionPlace place_;
  const FocusRoutes& services_;
  std::unique_ptr<TerminalRoute> window_;
};

// A tab selector's outcome: true when selected, after logging it as the table of the close says.
template <class Fields>
bool selected(const std::expected<bool, platform::UiaError>& outcome, const char* selected_message,
              const char* unmatched_message, const char* failed_message, Fields fields) {
  if (outcome && *outcome) {
    log::emit(log::Level::Info, kTarget, selected_message, std::span<const log::Field>(fields));
    return true;
  }
  if (outcome) {
    log::emit(log::Level::Warn, kTarget, unmatched_message, std::span<const log::Field>(fields));
  } else {
    fields.insert(fields.begin(), log::display("error", platform::uia_error_message(outcome.error())));
    log::emit(log::Level::Warn, kTarget, failed_message, std::span<const log::Field>(fields));
  }
  return false;
}

// Selects the session's tab in its Windows Terminal window, then closes it with Ctrl+Shift+W,
// sent only while that window is the active window.
RouteOutcome WindowsTerminalRoute::close() {
  const TerminalIdentity& id = place_.identity;
  const uint32_t wt_pid = *id.wt_pid;
  auto window = resolve_wt_window(wt_pid, id.wt_hwnd);
  if (!window) {
    MK_WARN(kTarget, "no visible WT window owned by this PID", log::number("wt_pid", wt_pid));
    return std::unexpected(terminal_error_message(TerminalError::no_visible_window(wt_pid)));
  }
  if (auto raised = bring_hwnd_to_foreground(*window); !raised) return std::unexpected(terminal_error_message(raised.error()));
  bool done = false;
  if (id.console_hwnd) {
    done = selected(select_wt_tab_by_native_hwnd(*window, *id.console_hwnd),
                    "WT tab close: selected by native console HWND", "WT tab close: no native console HWND match",
                    "WT tab close: native console HWND UIA failed",
                    std::vector<log::Field>{log::number("wt_pid", wt_pid), log::maybe("wt_hwnd", id.wt_hwnd),
                                            log::number("console_hwnd", *id.console_hwnd)});
  }
  if (!done) {
    done = selected(select_wt_tab_by_identity(*window, id.tab_automation_id, id.tab_name),
                    "WT tab close: selected by identity", "WT tab close: no identity match",
                    "WT tab close: identity UIA failed",
                    std::vector<log::Field>{log::number("wt_pid", wt_pid), log::maybe("automation_id", id.tab_automation_id),
                                            log::maybe("name", id.tab_name)});
  }
  if (!done && id.tab_index) {
    done = selected(select_wt_tab_by_ordinal(*window, *id.tab_index), "WT tab close: selected by ordinal fallback",
                    "WT tab close: no TabItem at ordinal", "WT tab close: ordinal UIA failed",
                    std::vector<log::Field>{log::number("wt_pid", wt_pid), log::number("tab_ordinal", *id.tab_index)});
  }
  if (!done) {
    MK_WARN(kTarget, "WT tab close refused: no confident tab match", log::number("wt_pid", wt_pid),
            log::maybe("automation_id", id.tab_automation_id), log::maybe("name", id.tab_name),
            log::maybe("ordinal_fallback", id.tab_index));
    return std::unexpected(terminal_error_message(TerminalError::win32("WT tab close refused: no confident tab match")));
  }
  if (dismiss_settle_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dismiss_settle_ms()));
  if (auto raised = bring_hwnd_to_foreground(*window); !raised) return std::unexpected(terminal_error_message(raised.error()));
  auto& ws = platform::windows();
  if (ws.foreground_window() != window)
    return std::unexpected(
        terminal_error_message(TerminalError::win32("WT window is not the active window; close shortcut not sent")));
  platform::KeyChord chord;
  chord.character = U'w';
  chord.ctrl = true;
  chord.shift = true;
  if (!ws.send_key(chord)) return std::unexpected(terminal_error_message(TerminalError::win32("close shortcut input refused")));
  MK_INFO(kTarget, "WT tab close shortcut sent", log::number("wt_pid", wt_pid), log::maybe("wt_hwnd", id.wt_hwnd));
  return RouteDone{wt_pid, window};
}

}  // namespace

int64_t& dismiss_settle_ms() {
  static int64_t ms = 80;
  return ms;
}

FocusTarget focus_target_of(const SessionPlace& place) {
  FocusTarget target;
  target.session_id = place.session_id;
  target.identity = place.identity;
  return target;
}

std::unique_ptr<TerminalRoute> make_refusing_route(std::string name, std::string reason) {
  return std::make_unique<RefusingRoute>(std::move(name), std::move(reason));
}

std::unique_ptr<TerminalRoute> choose_route(const SessionPlace& place, const FocusRoutes& services) {
  const TerminalIdentity& id = place.identity;
  if (id.wt_pid)
    return std::make_unique<WindowsTerminalRoute>(place, services, make_window_route(place, services));
  switch (place.host ? place.host_program : HostProgram::None) {
    case HostProgram::None: {
      // No terminal runs the session now. A session recorded in an editor or in WezTerm still has
      // their routes, which refuse what they cannot prove; any other ends its agent alone.
      const std::string kind = id.host_kind.value_or("");
      if (kind == "vscode" || kind == "cursor" || kind == "conemu" || kind == "jetbrains")
        return make_editor_route(place, services);
      if (kind == "wezterm")
        return std::make_unique<WezTermRoute>(place, services, make_window_route(place, services));
      return std::make_unique<NoTerminalRoute>(place);
    }
    case HostProgram::Tmux:
      if (id.tmux_pane && id.tmux_socket) return std::make_unique<TmuxRoute>(place);
      return make_refusing_route("tmux", "the session runs in tmux, but its pane was not recorded; nothing was done");
    case HostProgram::Screen:
      return make_refusing_route("screen", "the session runs in GNU screen, which cannot be asked to show, type into "
                                           "or close one of its windows; nothing was done");
    case HostProgram::Kitty:
      if (auto target = kitty_target_of(place))
        return std::make_unique<KittyRoute>(place, std::move(*target), make_window_route(place, services));
      return make_window_route(place, services);
    case HostProgram::Konsole:
      return make_konsole_route(place, make_window_route(place, services));
    case HostProgram::WezTerm:
      return std::make_unique<WezTermRoute>(place, services, make_window_route(place, services));
    case HostProgram::Editor:
      return make_editor_route(place, services);
    case HostProgram::WindowsTerminal:
    case HostProgram::Emulator:
      break;
  }
  // A Windows Terminal session whose terminal was recorded by host kind only, or any other
  // terminal emulator: its window.
  return make_window_route(place, services);
}

}  // namespace mewlark::terminal
