// Konsole's route: a session in a Konsole tab, reached through Konsole's D-Bus interface
// (platform/konsole_bus.h). Konsole gives the shell it starts in each tab KONSOLE_DBUS_SERVICE,
// KONSOLE_DBUS_WINDOW and KONSOLE_DBUS_SESSION; the route reads them from the session's tab leader
// only (the process Konsole itself started for the tab), never from the agent, whose copies may
// have come from another Konsole far above. Just before every action it proves that the tab still runs that tab
// leader (the tab's processId) and finds the window that lists the tab now: tabs move between
// windows, and a window whose tab's program died still counts as a window to Konsole.
//
// - focus: the tab is made its window's current tab, the window is brought forward (on X11 by
//   its X window; on Wayland through the compositor, the window told apart from the process's
//   other windows by a mark put in the tab's title for the moment), and the tab is checked to
//   be the one shown.
// - type: the text goes to the tab itself, whichever tab or window is shown; only while the
//   tab's foreground process group, read just before, holds the session's agent (place/front.h).
// - close: the agent in front of the tab is asked to end, and hung up on as a closing tab would
//   while it stays in front: its own process group, or, when it shares its shell's group (started
//   from the shell's start-up file), the processes of that group besides the shell. Then the
//   shell, proven just before to be alone in front, is told to exit, as a user would; ` exit` is
//   never typed while anything else is in front. Konsole then drops the tab, and the window when
//   it held nothing else. A hang-up to the shell instead leaves the tab open with "Program 'bash'
//   crashed". Succeeds only once the tab has gone from every window.
//
// The route (routes.h, `make_konsole_route`) is given only to a session whose nearest host is
// Konsole: inherited KONSOLE_DBUS_* handles never count. A tab without Konsole's handles (Konsole
// without D-Bus), or a bus that cannot be reached, leaves every action to the window route; with
// none, the actions are refused.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mewlark/base/clock.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/log.h"
#include "mewlark/platform/konsole_bus.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/native_windows.h"
#include "mewlark/platform/process_signals.h"
#include "mewlark/platform/windows.h"
#include "place/front.h"
#include "routes/routes.h"

namespace mewlark::terminal {

namespace {

constexpr std::string_view kTarget = "mewlark_terminal";
constexpr std::string_view kTabEnded = "the session's Konsole tab has ended; nothing was done";
constexpr std::string_view kNoBusNoWindow =
    "Konsole's D-Bus interface cannot be reached for this session and no window of it was found; nothing was done";

// N of "/Sessions/N".
std::optional<int> session_number(std::string_view path) {
  constexpr std::string_view prefix = "/Sessions/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  int value = 0;
  auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), value);
  if (ec != std::errc() || end != path.data() + path.size() || value <= 0) return std::nullopt;
  return value;
}

// The shells a tab's leader may be: told to exit, they end their tab as a user's `exit` does.
bool is_shell(Pid pid) {
  const auto& table = platform::process_table();
  auto entry = table.entry(pid);
  if (!entry) return false;
  return platform::is_shell_exe(platform::windows_exe_name_of(table, *entry));
}

class KonsoleRoute final : public TerminalRoute {
 public:
  KonsoleRoute(SessionPlace place, const KonsoleTimings& timings, std::string service, int session,
               std::unique_ptr<TerminalRoute> window_route)
      : place_(std::move(place)),
        timings_(timings),
        service_(std::move(service)),
        session_(session),
        window_route_(std::move(window_route)) {}

  std::string_view name() const override { return "konsole"; }

  RouteOutcome focus() override {
    auto tab = reach();
    if (!tab) return tab.error().delegate ? delegate_focus() : std::unexpected(tab.error().text);
    auto& konsole = *tab->konsole;
    if (auto shown = konsole.set_current_session(tab->window, session_); !shown) return std::unexpected(shown.error());
    auto raised = raise_window(konsole, tab->window);
    if (!raised) return std::unexpected(raised.error());
    // A window that was not active takes its new current tab only once it has the focus: asked
    // again now, and given a moment.
    if (auto shown = konsole.set_current_session(tab->window, session_); !shown) return std::unexpected(shown.error());
    std::optional<std::string> not_shown;
    wait_for(timings_.tab_switch_wait, [&] { return !(not_shown = check_current(konsole, tab->window)); });
    if (not_shown) return std::unexpected(*not_shown);
    MK_INFO(kTarget, "Konsole tab shown", log::text("konsole_session", fmt::format("{}", session_)),
            log::number("konsole_window", tab->window));
    return RouteDone{*place_.host, *raised, std::nullopt};
  }

  RouteOutcome type(std::string_view text) override {
    auto tab = reach();
    if (!tab) {
      if (!tab.error().delegate) return std::unexpected(tab.error().text);
      if (!window_route_) return std::unexpected(std::string(kNoBusNoWindow));
      if (window_route_->types_into_active_window())
        if (auto focused = window_route_->focus(); !focused) return focused;
      return window_route_->type(text);
    }
    auto& konsole = *tab->konsole;
    // Konsole hands the text to whatever runs in front of the tab's terminal.
    auto typed = type_keys(place_, KeyReader::Agent, [&] { return konsole.send_text(session_, text); });
    if (!typed) return std::unexpected(typed.error());
    MK_INFO(kTarget, "typed into Konsole tab", log::text("konsole_session", fmt::format("{}", session_)),
            log::number("chars", static_cast<int64_t>(text.size())));
    return RouteDone{*place_.tab_leader, std::nullopt, std::nullopt};
  }

  RouteOutcome close() override {
    auto tab = reach();
    if (!tab) {
      if (!tab.error().delegate) return std::unexpected(tab.error().text);
      if (!window_route_) return std::unexpected(std::string(kNoBusNoWindow));
      return window_route_->close();
    }
    auto& konsole = *tab->konsole;
    const Pid shell = *place_.tab_leader;
    if (!is_shell(shell))
      return std::unexpected(std::string(
          "the session's Konsole tab runs the agent without a shell, and Konsole would keep it open as a crashed tab; "
          "nothing was ended"));
    auto tabs = konsole.session_list(tab->window);
    if (!tabs) return std::unexpected(tabs.error());
    const bool window_goes = tabs->size() == 1;

    if (auto ended = end_agent_in_front(); !ended) return std::unexpected(ended.error());
    // Proven again just before typing: the shell at its prompt is the only thing that reads this.
    if (auto proven = prove(konsole); !proven) return std::unexpected(proven.error());
    // A leading space keeps the command out of the shell's history where it ignores such lines.
    auto sent = type_keys(place_, KeyReader::ShellAlone, [&] { return konsole.send_text(session_, " exit\n"); });
    if (!sent) return std::unexpected(sent.error() + "; the tab stays");

    std::string left;
    const bool gone = wait_for(timings_.tab_close_wait, [&] {
      left = what_is_left(konsole, tab->window, window_goes);
      return left.empty();
    });
    if (!gone) return std::unexpected(left);
    MK_INFO(kTarget, "Konsole tab closed", log::text("konsole_session", fmt::format("{}", session_)),
            log::number("konsole_window", tab->window), log::boolean("window_closed", window_goes));
    return RouteDone{shell, std::nullopt, std::nullopt};
  }

 private:
  struct Failure {
    std::string text;
    bool delegate = false;  // the bus is out of reach: the window route may still act
  };
  struct Tab {
    std::unique_ptr<platform::KonsoleInstance> konsole;
    int window = 0;
  };

  // Konsole's instance, the tab proven to run the session's tab leader, and the window listing it.
  std::expected<Tab, Failure> reach() {
    // The tab leader must still be the child Konsole started for the tab.
    auto entry = platform::process_table().entry(*place_.tab_leader);
    if (!entry || entry->parent_pid != *place_.host)
      return std::unexpected(Failure{std::string(kTabEnded)});
    auto konsole = platform::konsole_bus().connect(service_, *place_.host);
    if (!konsole) {
      MK_WARN(kTarget, "Konsole's D-Bus interface cannot be reached", log::text("error", konsole.error().text));
      if (konsole.error().unreachable) return std::unexpected(Failure{konsole.error().text, true});
      return std::unexpected(Failure{konsole.error().text + "; nothing was done"});
    }
    auto proven = prove(**konsole);
    if (!proven) return std::unexpected(Failure{proven.error()});
    auto window = window_of(**konsole);
    if (!window) return std::unexpected(Failure{window.error()});
    return Tab{std::move(*konsole), *window};
  }

  std::expected<void, std::string> prove(platform::KonsoleInstance& konsole) {
    auto shell = konsole.process_id(session_);
    if (!shell) return std::unexpected("the session's Konsole tab is gone: " + shell.error());
    if (*shell == 0) return std::unexpected(std::string("the program in the session's Konsole tab has ended; nothing was done"));
    if (*shell != *place_.tab_leader)
      return std::unexpected(fmt::format("Konsole's tab {} runs process {}, not this session's shell {}; nothing was done",
                                         session_, *shell, *place_.tab_leader));
    return {};
  }

  // The window whose tab list holds the session now.
  std::expected<int, std::string> window_of(platform::KonsoleInstance& konsole) {
    auto windows = konsole.windows();
    if (!windows) return std::unexpected(windows.error());
    std::optional<int> found;
    for (int window : *windows) {
      auto tabs = konsole.session_list(window);
      if (!tabs || std::find(tabs->begin(), tabs->end(), session_) == tabs->end()) continue;
      if (found) return std::unexpected(std::string("two Konsole windows list the session's tab; nothing was done"));
      found = window;
    }
    if (!found) return std::unexpected(std::string("no Konsole window lists the session's tab; nothing was done"));
    return *found;
  }

  std::optional<std::string> check_current(platform::KonsoleInstance& konsole, int window) {
    auto current = konsole.current_session(window);
    if (!current) return current.error();
    if (*current != session_) return std::string("Konsole did not show the session's tab in its window");
    return std::nullopt;
  }

  // Ends what runs in front of the tab when that is the session's agent, so that the shell is back
  // at its prompt: the agent leads a group of its own, or shares the shell's group (started from
  // the shell's start-up file), and then only the processes besides the shell are held. Asked
  // plainly first, then as a closing terminal asks (a hang-up), while the agent stays in front.
  std::expected<void, std::string> end_agent_in_front() {
    const Pid shell = *place_.tab_leader;
    const auto shell_alone = [&] { return !front_refusal(place_, KeyReader::ShellAlone); };
    auto front = session_front(place_);
    if (!front)
      return std::unexpected("cannot tell which program is in front of the session's Konsole tab (" + front.error() +
                             "); nothing was done");
    std::vector<const platform::FrontMember*> others;
    for (const auto& member : front->members)
      if (member.pid != shell) others.push_back(&member);
    if (others.empty()) return {};
    for (const auto* member : others)
      if (!agent_or_its_own(place_, *front, member->pid))
        return std::unexpected(fmt::format(
            "another program (process {}) is in front in the session's Konsole tab, not the session's agent; nothing "
            "was done",
            member->pid));
    auto& signals = platform::process_signals();
    std::vector<std::shared_ptr<platform::HeldProcesses>> held;
    if (!front->member(shell)) {
      if (auto group = signals.hold_group(front->group)) held.push_back(std::move(group));
    } else {
      // The shell's own group: never the shell, which would leave the tab "crashed".
      for (const auto* member : others)
        if (auto one = signals.hold_process(member->pid, member->parent_pid)) held.push_back(std::move(one));
    }
    const auto all_ended = [&] { return std::ranges::all_of(held, [](const auto& h) { return h->ended(); }); };
    bool back = held.empty() && shell_alone();
    for (auto signal : {platform::Signal::Terminate, platform::Signal::HangUp}) {
      if (back || held.empty()) break;
      if (all_ended() || shell_alone()) {
        back = wait_for(timings_.agent_end_wait / 2, shell_alone);
        break;
      }
      bool any = false;
      for (const auto& h : held) any |= h->signal(signal);
      if (!any)
        return std::unexpected(
            fmt::format("the agent (process {}) could not be asked to end; nothing was closed", others.front()->pid));
      back = wait_for(timings_.agent_end_wait / 2, shell_alone);
    }
    if (!back)
      return std::unexpected(std::string(
          "the agent was asked to end but its shell is not back at its prompt in the Konsole tab; the tab stays"));
    return {};
  }

  // What keeps the tab from being gone: empty once the tab has left every window and its window
  // (when it held nothing else) has closed.
  std::string what_is_left(platform::KonsoleInstance& konsole, int window, bool window_goes) {
    auto windows = konsole.windows();
    if (!windows) {
      // Konsole ends with its last window: then the tab went with it.
      const auto& table = platform::process_table();
      if (window_goes && !table.entry(*place_.host) && !table.entry(*place_.tab_leader)) return {};
      return windows.error();
    }
    for (int w : *windows) {
      auto tabs = konsole.session_list(w);
      if (!tabs || std::find(tabs->begin(), tabs->end(), session_) == tabs->end()) continue;
      auto shell = konsole.process_id(session_);
      if (shell && *shell == 0) return "the session's shell ended but Konsole keeps its tab open (\"crashed\")";
      return "the shell in the session's Konsole tab did not exit; the tab stays";
    }
    if (window_goes && std::find(windows->begin(), windows->end(), window) != windows->end())
      return "the session's tab closed but its Konsole window stays open (a dialog may be asking)";
    return {};
  }

  // Brings the window showing the tab list forward. The process's top-level windows do not say
  // which tab list they show; each shows the title of the tab its window reports as current, so
  // that tab is given a mark of its own for the moment and the window carrying it is the one.
  std::expected<std::optional<WindowHandle>, std::string> raise_window(platform::KonsoleInstance& konsole, int window) {
    auto shown = konsole.current_session(window);
    if (!shown) return std::unexpected(shown.error());
    auto old_title = konsole.title(*shown);
    if (!old_title) return std::unexpected(old_title.error());
    const std::string mark = fmt::format("[mk-konsole-{}]", new_request_id().substr(0, 12));
    if (auto marked = konsole.set_title(*shown, mark); !marked) return std::unexpected(marked.error());
    auto raised = raise_marked(konsole, mark);
    if (auto restored = konsole.set_title(*shown, *old_title); !restored)
      MK_WARN(kTarget, "Konsole tab title not restored", log::text("error", restored.error()));
    if (!raised) MK_WARN(kTarget, "Konsole window not raised", log::number("konsole_window", window), log::text("error", raised.error()));
    return raised;
  }

  std::expected<std::optional<WindowHandle>, std::string> raise_marked(platform::KonsoleInstance& konsole,
                                                                       const std::string& mark) {
    auto mains = konsole.main_windows();
    if (!mains) return std::unexpected(mains.error());
    std::vector<const platform::KonsoleMainWindow*> marked;
    for (const auto& main : *mains)
      if (main.title.find(mark) != std::string::npos) marked.push_back(&main);
    if (marked.size() != 1)
      return std::unexpected(fmt::format("cannot tell which of Konsole's {} windows shows the session's tab", mains->size()));
    const Pid host = *place_.host;
    // On X11: Konsole's own window id, checked to be that Konsole's window on our display.
    if (auto x = marked.front()->x11_window) {
      auto& ws = platform::windows();
      if (ws.is_window(*x) && ws.window_process_id(*x) == host) {
        if (ws.is_minimized(*x)) ws.restore_window(*x);
        if (!ws.activate_window(*x)) return std::unexpected(std::string("the window manager did not bring the Konsole window forward"));
        return std::optional<WindowHandle>(*x);
      }
    }
    // Elsewhere: the compositor's window of that Konsole whose title carries the mark.
    // The compositor learns the new title a moment after Konsole sets it.
    auto& compositor = platform::native_windows();
    std::expected<std::vector<platform::NativeWindow>, std::string> listed;
    std::vector<const platform::NativeWindow*> found;
    wait_for(timings_.title_wait, [&] {
      found.clear();
      listed = compositor.list();
      if (!listed) return true;
      for (const auto& w : *listed)
        if (w.pid == host && w.title.find(mark) != std::string::npos) found.push_back(&w);
      return !found.empty();
    });
    if (!listed) return std::unexpected(listed.error());
    if (found.size() != 1)
      return std::unexpected(found.empty() ? std::string("the compositor lists no Konsole window showing the session's tab")
                                           : std::string("the compositor lists several Konsole windows showing the session's tab"));
    if (auto activated = compositor.activate(*found.front()); !activated) return std::unexpected(activated.error());
    return std::optional<WindowHandle>(found.front()->x11_window);
  }

  RouteOutcome delegate_focus() {
    if (!window_route_) return std::unexpected(std::string(kNoBusNoWindow));
    return window_route_->focus();
  }

  // Waits, asking Konsole every poll, until `done` holds or `limit` has passed.
  template <class Done>
  bool wait_for(std::chrono::milliseconds limit, Done done) const {
    return wait_until(limit, timings_.poll, done);
  }

  SessionPlace place_;
  KonsoleTimings timings_;
  std::string service_;
  int session_ = 0;
  std::unique_ptr<TerminalRoute> window_route_;
};

// Konsole without its D-Bus handles in the tab: the window route alone, or a plain refusal.
class KonsoleWithoutBus final : public TerminalRoute {
 public:
  explicit KonsoleWithoutBus(std::string why) : why_(std::move(why)) {}
  std::string_view name() const override { return "konsole"; }
  RouteOutcome focus() override { return std::unexpected(why_); }
  RouteOutcome type(std::string_view) override { return std::unexpected(why_); }
  RouteOutcome close() override { return std::unexpected(why_); }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<TerminalRoute> make_konsole_route(const SessionPlace& place, const RouteTimings& timings,
                                                  std::unique_ptr<TerminalRoute> window_route) {
  if (!host_is(place, HostProgram::Konsole)) return nullptr;
  auto without_bus = [&](std::string why) -> std::unique_ptr<TerminalRoute> {
    if (window_route) return std::move(window_route);
    return std::make_unique<KonsoleWithoutBus>(std::move(why));
  };
  if (!place.tab_leader)
    return without_bus("the session's Konsole tab is not known (its shell has ended); nothing was done");
  const auto& table = platform::process_table();
  // Only the shell Konsole itself started for the tab carries the tab's own handles.
  if (auto leader = table.entry(*place.tab_leader); !leader || leader->parent_pid != *place.host)
    return std::make_unique<KonsoleWithoutBus>(std::string(kTabEnded));
  auto service = table.environment_variable(*place.tab_leader, "KONSOLE_DBUS_SERVICE");
  auto session_path = table.environment_variable(*place.tab_leader, "KONSOLE_DBUS_SESSION");
  auto session = session_path ? session_number(*session_path) : std::nullopt;
  if (!service || service->empty() || !session) return without_bus(std::string(kNoBusNoWindow));
  return std::make_unique<KonsoleRoute>(place, timings.konsole, *service, *session, std::move(window_route));
}

}  // namespace mewlark::terminal
