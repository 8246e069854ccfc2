// The window evidence: which window is the session's, when a key may go to it, and the ends of the
// session's own tab and window.

#include "window/evidence.h"

#include <algorithm>
#include <map>

#include "mewlark/base/clock.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

#include "mewlark/platform/consoles.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/native_windows.h"
#include "mewlark/platform/process_signals.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/host.h"

namespace mewlark::terminal {

namespace {

constexpr const char* kTarget = "mewlark_terminal";

// One visible, titled top-level window with its owner.
struct WindowRow {
  WindowHandle window = 0;
  std::optional<Pid> owner;
  std::string title;  // lower-cased
};

std::vector<WindowRow> visible_windows() {
  auto& ws = platform::windows();
  std::vector<WindowRow> rows;
  for (WindowHandle w : ws.top_level_windows()) {
    if (!ws.is_window_visible(w)) continue;
    auto title = ws.window_title(w);
    if (!title || title->empty()) continue;
    rows.push_back({w, ws.window_process_id(w), to_lower(to_valid_utf8(*title))});
  }
  return rows;
}

std::vector<std::string> stamps_of(std::string_view session_id) {
  if (session_id.empty()) return {};
  auto [current, legacy] = session_title_stamps(session_id);
  return {to_lower(current), to_lower(legacy)};
}

bool carries_stamp(std::string_view lower_title, const std::vector<std::string>& stamps) {
  return std::ranges::any_of(stamps, [&](const std::string& s) { return lower_title.find(s) != std::string_view::npos; });
}

bool is_owner(const SessionPlace& place, std::optional<Pid> owner) {
  if (!owner) return false;
  const auto owners = session_window_owners(place);
  return std::ranges::find(owners, *owner) != owners.end();
}

std::string window_count_text(size_t n) { return std::to_string(n) + " windows"; }

size_t windows_of(const std::vector<WindowRow>& rows, Pid owner) {
  return static_cast<size_t>(std::ranges::count_if(rows, [&](const WindowRow& r) { return r.owner == owner; }));
}

}  // namespace

std::optional<std::string> session_terminal_device(const SessionPlace& place) {
  const auto& table = platform::process_table();
  for (Pid pid : place.members)
    if (auto groups = table.groups(pid); groups && groups->terminal_device) return groups->terminal_device;
  return std::nullopt;
}

// The mark written to the session's terminal: the session's stamp and a token of this action
// alone, so that no title an earlier run left can pass for it. The terminal's title stack keeps
// the title it had (xterm, VTE and kitty push and pop it), and the window's title as it read
// before is written back when the terminal does not pop. Every write goes through the device held
// open since the first one, and only while the terminal still shows the session: the window that
// shows the mark is still the session's (before a window showed it, the terminal process is still
// one of the session's).
class TitleMark {
 public:
  // Writes the mark to the session's own terminal; nullptr when it has none, or the terminal
  // takes no output now.
  static std::shared_ptr<TitleMark> write(const SessionPlace& place, Pid owner) {
    if (place.session_id.empty()) return nullptr;
    const auto path = session_terminal_device(place);
    if (!path) return nullptr;
    auto device = platform::HeldTerminalDevice::open(*path);
    // Held now: the path still names the session's terminal, which cannot be given to another
    // one while it stays open.
    if (!device || session_terminal_device(place) != path) return nullptr;
    const std::string text =
        terminal_title_text(title_stamp_for_session(place.session_id) + " " + new_request_id().substr(0, 8));
    std::shared_ptr<TitleMark> mark(new TitleMark(place, owner, *path, std::move(device), text));
    if (!mark->ours()) return nullptr;
    const auto written = mark->device_->write("\x1b[22;0t\x1b]0;" + text + "\x07");
    mark->written_ = written == platform::TerminalDeviceWrite::Written;
    if (!mark->written_) return nullptr;
    return mark;
  }
  TitleMark(const TitleMark&) = delete;
  TitleMark& operator=(const TitleMark&) = delete;
  ~TitleMark() {
    if (!written_ || !ours()) return;
    // What puts the title back is never dropped, also not while the terminal takes no output (a
    // terminal stopped with its buffer full): it follows the mark whenever the mark gets through.
    device_->write_or_follow("\x1b[23;0t");
    if (!window_) return;
    // A terminal without a title stack keeps the mark: the window's earlier title goes back.
    for (int i = 0; i < 10; ++i) {
      if (!shown_by(*window_)) return;
      if (i == 9 && previous_ && ours()) {
        device_->write_or_follow("\x1b]0;" + *previous_ + "\x07");
        return;
      }
      pause_ms(20);
    }
  }
  const std::string& device_path() const { return path_; }
  // The window's title, read now, shows the mark.
  bool shown_by(WindowHandle window) const {
    auto title = platform::windows().window_title(window);
    return title && to_lower(to_valid_utf8(*title)).find(lower_text_) != std::string::npos;
  }
  bool shown_in_text(std::string_view title) const {
    return to_lower(to_valid_utf8(std::string(title))).find(lower_text_) != std::string::npos;
  }
  // The window that shows the mark, with the title it had before.
  void shown_in(WindowHandle window, std::optional<std::string> previous) {
    window_ = window;
    if (previous) previous_ = terminal_title_text(*previous);
  }
  std::optional<WindowHandle> window() const { return window_; }

 private:
  TitleMark(SessionPlace place, Pid owner, std::string path, std::unique_ptr<platform::HeldTerminalDevice> device,
            std::string text)
      : place_(std::move(place)),
        owner_(owner),
        path_(std::move(path)),
        device_(std::move(device)),
        lower_text_(to_lower(text)) {}
  bool ours() const {
    if (window_) return still_session_window(place_, SessionWindow{*window_, owner_, WindowEvidence::StampWrittenNow, nullptr});
    return is_owner(place_, owner_) && platform::process_table().entry(owner_).has_value();
  }

  SessionPlace place_;
  Pid owner_ = 0;
  std::string path_;
  std::unique_ptr<platform::HeldTerminalDevice> device_;
  std::string lower_text_;
  bool written_ = false;
  std::optional<WindowHandle> window_;
  std::optional<std::string> previous_;
};

namespace {

// The titles of the owner's windows before a mark is written.
std::map<WindowHandle, std::string> titles_of(Pid owner) {
  auto& ws = platform::windows();
  std::map<WindowHandle, std::string> titles;
  for (WindowHandle w : ws.top_level_windows())
    if (ws.window_process_id(w) == owner)
      if (auto title = ws.window_title(w)) titles[w] = to_valid_utf8(*title);
  return titles;
}

std::optional<std::string> title_before(const std::map<WindowHandle, std::string>& titles, WindowHandle window) {
  auto it = titles.find(window);
  return it == titles.end() ? std::nullopt : std::optional(it->second);
}

// Several windows of one process and nothing telling which shows the session: the mark written
// to the session's own terminal shows in the window that shows its tab.
std::optional<SessionWindow> mark_and_find(const SessionPlace& place, const RouteTimings& timings, Pid owner) {
  const auto before = titles_of(owner);
  auto mark = TitleMark::write(place, owner);
  if (!mark) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timings.title_mark.shown_wait;
  for (;;) {
    std::optional<WindowHandle> found;
    size_t count = 0;
    for (const WindowRow& row : visible_windows())
      if (row.owner == owner && mark->shown_by(row.window)) {
        found = row.window;
        ++count;
      }
    if (count == 1) {
      mark->shown_in(*found, title_before(before, *found));
      MK_INFO(kTarget, "the session's window shows the mark written to its terminal", log::number("hwnd_int", *found),
              log::number("pid", owner), log::text("terminal", mark->device_path()));
      return SessionWindow{*found, owner, WindowEvidence::StampWrittenNow, std::move(mark)};
    }
    if (count > 1 || std::chrono::steady_clock::now() >= until) break;
    pause_ms(20);
  }
  MK_INFO(kTarget, "no window showed the mark written to the session's terminal", log::number("pid", owner),
          log::text("terminal", mark->device_path()));
  return std::nullopt;
}

// Why the X server showed no window of the session: none at all, or several and nothing telling
// which (the terminal is then an X program, and no other route may guess either).
struct XMiss {
  std::string text;
  bool ambiguous = false;
};

std::expected<SessionWindow, XMiss> search_x_window(const SessionPlace& place, const RouteTimings& timings) {
  auto& ws = platform::windows();
  const TerminalIdentity& identity = place.identity;
  if (identity.console_hwnd && *identity.console_hwnd > 0) {
    if (auto top = ws.top_level_window_of(*identity.console_hwnd)) {
      auto owner = ws.window_process_id(*top);
      if (is_owner(place, owner)) return SessionWindow{*top, *owner, WindowEvidence::ConsoleWindow, nullptr};
      MK_DEBUG(kTarget, "recorded console window is not the session's; passed over",
               log::number("hwnd_int", *identity.console_hwnd), log::maybe("owner_pid", owner));
    }
  }
  const std::vector<WindowRow> rows = visible_windows();
  const auto stamps = stamps_of(place.session_id);
  for (const WindowRow& row : rows) {
    if (!carries_stamp(row.title, stamps)) continue;
    if (is_owner(place, row.owner)) return SessionWindow{row.window, *row.owner, WindowEvidence::TitleStamp, nullptr};
    MK_DEBUG(kTarget, "stamped window not owned by the session's processes; passed over",
             log::number("hwnd_int", row.window), log::maybe("owner_pid", row.owner));
  }
  // The nearest process (up to the host) that has windows: its only window, or the one that shows
  // the stamp written to the session's terminal.
  for (Pid pid : session_window_owners(place)) {
    std::vector<WindowHandle> own;
    for (const WindowRow& row : rows)
      if (row.owner == pid) own.push_back(row.window);
    if (own.empty()) continue;
    if (own.size() == 1) return SessionWindow{own.front(), pid, WindowEvidence::OnlyWindow, nullptr};
    if (auto marked = mark_and_find(place, timings, pid)) return std::move(*marked);
    MK_WARN(kTarget, "several windows of the session's terminal and none marked as the session's",
            log::number("pid", pid), log::number("window_count", own.size()));
    return std::unexpected(XMiss{"cannot tell which of the " + window_count_text(own.size()) + " of " +
                                     host_name_for_user(place) +
                                     " shows this session (neither its title nor its terminal shows the session's "
                                     "mark); nothing was done",
                                 true});
  }
  const Pid searched = identity.pid_chain.empty() ? place.host.value_or(0) : identity.pid_chain.front();
  return std::unexpected(XMiss{terminal_error_message(TerminalError::no_visible_window(searched))});
}

}  // namespace

std::vector<Pid> session_window_owners(const SessionPlace& place) {
  std::vector<Pid> owners = place.members;
  if (place.host) owners.push_back(*place.host);
  return owners;
}

std::expected<SessionWindow, std::string> find_session_window(const SessionPlace& place, const RouteTimings& timings) {
  auto found = search_x_window(place, timings);
  if (!found) return std::unexpected(std::move(found.error().text));
  return std::move(*found);
}

bool still_session_window(const SessionPlace& place, const SessionWindow& window) {
  auto& ws = platform::windows();
  if (!ws.is_window(window.window)) return false;
  const auto owner = ws.window_process_id(window.window);
  return owner == window.owner && is_owner(place, owner);
}

namespace {

// The window holds nothing but the session's terminal: it is its terminal's only window, and that
// terminal shows one terminal per window or runs no tab but the session's. A window left by a
// tab that ended still counts as a window, so more windows than tabs tell nothing.
bool holds_only_session_terminal(const SessionPlace& place, const SessionWindow& window,
                                 platform::TerminalPanes panes) {
  if (windows_of(visible_windows(), window.owner) != 1) return false;
  if (panes == platform::TerminalPanes::OnePerWindow) return true;
  return place.host == window.owner && place.tab_leader &&
         platform::process_table().children(window.owner) == std::vector<Pid>{*place.tab_leader};
}

// Waits until the window shows the mark (at most the mark's wait).
bool shows_mark_within(const TitleMark& mark, WindowHandle window, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (mark.shown_by(window)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_ms(20);
  }
}

}  // namespace

std::optional<std::string> key_refusal(const SessionPlace& place, const RouteTimings& timings,
                                       const SessionWindow& window, std::shared_ptr<TitleMark>& mark) {
  const std::string program = host_name_for_user(place);
  const auto& table = platform::process_table();
  const auto entry = table.entry(window.owner);
  const auto panes = entry ? platform::terminal_panes_of(table, *entry) : platform::TerminalPanes::Unknown;
  const bool only_session = holds_only_session_terminal(place, window, panes);
  if (!only_session && panes == platform::TerminalPanes::Unknown)
    return program + " does not show which of its tabs or panes has the keyboard focus, and the session's window "
                     "holds more than the session's; nothing was typed";
  if (!only_session) {
    // The title tells: a mark written now shows in the window only while the session's tab or
    // pane is the one it shows.
    if (mark && (mark->window() != window.window || !mark->shown_by(window.window))) mark.reset();
    if (!mark) {
      const auto before = titles_of(window.owner);
      if (!still_session_window(place, window))
        return std::string("the session's window changed before the answer was typed; nothing was typed");
      mark = TitleMark::write(place, window.owner);
      if (!mark)
        return "the session's terminal in " + program +
               " could not be given the mark that shows which of its tabs or panes is shown; nothing was typed";
      mark->shown_in(window.window, title_before(before, window.window));
      if (!shows_mark_within(*mark, window.window, timings.title_mark.shown_wait))
        MK_INFO(kTarget, "the session's window does not show the mark written to its terminal",
                log::number("hwnd_int", window.window), log::text("terminal", mark->device_path()));
    }
  }
  // The last checks, just before the key.
  if (!still_session_window(place, window))
    return std::string("the session's window changed before the answer was typed; nothing was typed");
  if (platform::windows().foreground_window() != window.window)
    return std::string("the session's window is not the active window; nothing was typed");
  if (!only_session && !mark->shown_by(window.window))
    return program +
           " shows another tab or pane in the session's window (its title does not show the mark written to the "
           "session's terminal), so the answer could reach another program; nothing was typed";
  return std::nullopt;
}

namespace {

using platform::NativeWindow;
using platform::WindowRoute;

platform::WindowQuery native_query(const SessionPlace& place) {
  return {session_window_owners(place), place.session_id.empty() ? "" : title_stamp_for_session(place.session_id)};
}

// The window the compositor shows for the session: among the windows of its processes up to its
// terminal, the one carrying its stamp (or `title_hint`, the title its terminal says it shows for
// the session), else their nearest process's only window. On desktops without a route the list
// itself fails with the plain refusal.
std::expected<platform::SessionWindow, std::string> find_native_window(platform::NativeWindows& compositor,
                                                                       const SessionPlace& place,
                                                                       std::optional<std::string_view> title_hint) {
  auto windows = compositor.list();
  if (!windows) return std::unexpected(windows.error());
  platform::WindowQuery query = native_query(place);
  auto found = platform::pick_session_window(*windows, query);
  if (!found && title_hint && !trim_ws(*title_hint).empty()) {
    query.title_stamp = std::string(*title_hint);
    if (auto hinted = platform::pick_session_window(*windows, query)) return hinted;
  }
  return found;
}

// sway's XWayland ignores activation that other X clients ask for: sway itself focuses the X window.
std::expected<void, std::string> focus_x_window_through_sway(platform::NativeWindows& sway, WindowHandle window) {
  auto windows = sway.list();
  if (!windows) return std::unexpected(windows.error());
  auto it = std::ranges::find_if(*windows, [&](const NativeWindow& w) { return w.x11_window == window; });
  if (it == windows->end()) return std::unexpected(std::string("sway does not show the session's window"));
  return sway.activate(*it);
}

FocusResult focus_x_window(const SessionPlace& place, const SessionWindow& found, platform::NativeWindows& compositor,
                           WindowRoute route) {
  if (!still_session_window(place, found))
    return std::unexpected("the session's window changed before it could be raised; nothing was done");
  if (route == WindowRoute::Sway) {
    if (auto focused = focus_x_window_through_sway(compositor, found.window); !focused) {
      MK_WARN(kTarget, "sway did not focus the session's window", log::number("hwnd_int", found.window),
              log::display("error", focused.error()));
      return std::unexpected(focused.error());
    }
  } else if (!detail::raise_window(found.window)) {
    MK_WARN(kTarget, "window manager did not activate the session's window", log::number("hwnd_int", found.window),
            log::number("pid", found.owner));
    return std::unexpected(std::string(kNotActivated));
  }
  MK_INFO(kTarget, "focused the session's window", log::number("hwnd_int", found.window),
          log::number("pid", found.owner), log::number("evidence", static_cast<int>(found.evidence)),
          log::text("route", platform::window_route_key(route == WindowRoute::Sway ? route : WindowRoute::X11)));
  FocusedTerminal out;
  out.pid = found.owner;
  out.window = found.window;
  return out;
}

FocusResult focus_native_window(const SessionPlace& place, std::optional<std::string_view> title_hint,
                                platform::NativeWindows& compositor) {
  auto found = find_native_window(compositor, place, title_hint);
  if (!found) return std::unexpected(found.error());
  if (auto activated = compositor.activate(found->window); !activated) {
    MK_WARN(kTarget, "compositor did not focus the session's window", log::text("window", found->window.id),
            log::number("pid", found->window.pid), log::display("error", activated.error()));
    return std::unexpected(activated.error());
  }
  MK_INFO(kTarget, "focused the session's window through the compositor", log::text("window", found->window.id),
          log::number("pid", found->window.pid), log::text("route", platform::window_route_key(compositor.route())),
          log::number("evidence", static_cast<int>(found->match)));
  FocusedTerminal out;
  out.pid = found->window.pid;
  out.window = found->window.x11_window;
  if (!out.window) out.no_keys = std::string(kNativeWindowTakesNoKeys);
  return out;
}

}  // namespace

FocusResult focus_session_window(const SessionPlace& place, const RouteTimings& timings,
                                 std::optional<std::string_view> title_hint, std::shared_ptr<TitleMark>* keep_mark) {
  auto& compositor = platform::native_windows();
  const WindowRoute route = compositor.route();
  auto found = search_x_window(place, timings);
  if (found) {
    auto focused = focus_x_window(place, *found, compositor, route);
    if (keep_mark) *keep_mark = found->mark;
    return focused;
  }
  // Outside a Wayland session every window is an X window; an X terminal with several windows
  // and nothing telling the session's is no case for the compositor either.
  if (route == WindowRoute::X11 || found.error().ambiguous) return std::unexpected(std::move(found.error().text));
  return focus_native_window(place, title_hint, compositor);
}

std::shared_ptr<TitleMark> write_title_mark(const SessionPlace& place, Pid owner) { return TitleMark::write(place, owner); }

bool title_shows_mark(const TitleMark& mark, std::string_view title) { return mark.shown_in_text(title); }

FocusResult focus_window_showing_mark(const SessionPlace& place, const RouteTimings& timings,
                                      const std::shared_ptr<TitleMark>& mark, Pid owner) {
  auto& compositor = platform::native_windows();
  const WindowRoute route = compositor.route();
  const auto until = std::chrono::steady_clock::now() + timings.title_mark.shown_wait;
  for (;;) {
    std::vector<WindowHandle> showing;
    for (const WindowRow& row : visible_windows())
      if (row.owner == owner && mark->shown_by(row.window)) showing.push_back(row.window);
    if (showing.size() == 1) {
      if (!mark->window()) mark->shown_in(showing.front(), std::nullopt);
      return focus_x_window(place, SessionWindow{showing.front(), owner, WindowEvidence::StampWrittenNow, mark},
                            compositor, route);
    }
    if (showing.size() > 1)
      return std::unexpected("several windows of " + host_name_for_user(place) +
                             " show the session's mark; nothing was done");
    if (std::chrono::steady_clock::now() >= until) break;
    pause_ms(20);
  }
  if (route == WindowRoute::X11)
    return std::unexpected("no window of " + host_name_for_user(place) + " shows the session's tab; nothing was done");
  return focus_native_window(place, std::nullopt, compositor);
}

bool ended_within(const platform::HeldProcesses& held, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (held.ended()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_ms(20);
  }
}

std::expected<void, std::string> end_session_tab(const SessionPlace& place, const RouteTimings& route_timings) {
  const std::string program = host_name_for_user(place);
  if (!place.host || !place.tab_leader)
    return std::unexpected("cannot tell which tab of " + program + " runs this session; nothing was closed");
  const Pid leader = *place.tab_leader;
  auto& signals = platform::process_signals();
  // Held from the check on: still the host's child it was, and what gets the signal.
  auto held_leader = signals.hold_process(leader, *place.host);
  if (!held_leader)
    return std::unexpected("the session's tab in " + program + " changed before it could be closed; nothing was closed");
  std::vector<std::shared_ptr<platform::HeldProcesses>> targets;
  const auto groups = platform::process_table().groups(leader);
  if (groups && groups->process_group == leader) {
    if (auto group = signals.hold_group(leader)) targets.push_back(std::move(group));
  }
  if (targets.empty()) targets.push_back(held_leader);
  // The program in front of the tab (the agent, in a group of its own), which is the tab's too.
  // Never the host's own group, nor a group at the system level.
  if (groups && groups->terminal_foreground_group && *groups->terminal_foreground_group > 1 &&
      *groups->terminal_foreground_group != leader && *groups->terminal_foreground_group != *place.host) {
    const Pid foreground = *groups->terminal_foreground_group;
    if (std::ranges::find(place.members, foreground) != place.members.end())
      if (auto group = signals.hold_group(foreground)) targets.push_back(std::move(group));
  }
  const auto send = [&](platform::Signal signal) {
    bool any = false;
    for (const auto& target : targets) any |= target->signal(signal);
    return any;
  };
  if (!send(platform::Signal::HangUp))
    return std::unexpected("the session's processes in " + program + " could not be signalled; nothing was closed");
  const TabEndTimings& timings = route_timings.tab_end;
  if (!ended_within(*held_leader, timings.hang_up_wait)) {
    MK_WARN(kTarget, "session's tab did not end on hang-up; asking it to terminate", log::number("pid", leader));
    send(platform::Signal::Terminate);
    if (!ended_within(*held_leader, timings.terminate_wait))
      return std::unexpected("the session's processes in " + program + " did not end");
  }
  MK_INFO(kTarget, "ended the session's terminal tab", log::number("tab_leader", leader),
          log::number("host_pid", *place.host));
  return {};
}

std::expected<void, std::string> end_agent_alone(const SessionPlace& place, const RouteTimings& route_timings) {
  if (place.agents.empty()) return std::unexpected(std::string("the session's agent does not run; nothing was ended"));
  const Pid agent = place.agents.front();
  const auto& table = platform::process_table();
  auto& signals = platform::process_signals();
  const auto entry = table.entry(agent);
  // Held from here on, the agent first: what gets the signal is what ran below it now.
  auto held = entry ? signals.hold_tree(agent, entry->parent_pid) : nullptr;
  auto held_agent = entry ? signals.hold_process(agent, entry->parent_pid) : nullptr;
  const auto& recorded = place.identity.agent;
  if (!held || !held_agent ||
      (recorded && recorded->pid == agent && platform::process_identity_mismatch(table, *recorded)))
    return std::unexpected(std::string("the session's agent changed before it could be ended; nothing was ended"));
  if (!held->signal(platform::Signal::Terminate))
    return std::unexpected(std::string("the session's agent could not be asked to end; nothing was ended"));
  held->signal(platform::Signal::Continue);
  const TabEndTimings& timings = route_timings.tab_end;
  if (!ended_within(*held, timings.terminate_wait) && !held_agent->ended()) {
    MK_WARN(kTarget, "session's agent did not end when asked; hanging it up", log::number("pid", agent));
    held->signal(platform::Signal::HangUp);
    if (!ended_within(*held_agent, timings.hang_up_wait)) return std::unexpected(std::string("the session's agent did not end"));
  }
  MK_INFO(kTarget, "ended the session's agent; its terminal stays with what else runs in it",
          log::text("session_id", place.session_id), log::number("agent", agent),
          log::boolean("all_below_it_ended", held->ended()));
  return {};
}

namespace {

// A window can hold nothing but the session when its owner has that one window and every process
// it started belongs to the session; otherwise the refusal.
std::expected<void, std::string> holds_only_session(const SessionPlace& place, Pid owner, size_t owner_windows) {
  const auto children = platform::process_table().children(owner);
  const auto owners = session_window_owners(place);
  if (owner_windows == 1 &&
      std::ranges::all_of(children, [&](Pid child) { return std::ranges::find(owners, child) != owners.end(); }))
    return {};
  return std::unexpected("the window of " + host_name_for_user(place) + " shows more than this session; nothing was closed");
}

// Waits until the closed window has gone.
std::expected<void, std::string> wait_window_gone(const SessionPlace& place, const RouteTimings& timings,
                                                  const std::function<bool()>& gone) {
  const auto until = std::chrono::steady_clock::now() + timings.tab_end.window_close_wait;
  while (!gone()) {
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(host_name_for_user(place) +
                             " did not close the session's window (it may be asking for confirmation)");
    pause_ms(20);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> close_session_window(const SessionPlace& place, const RouteTimings& timings) {
  auto found = find_session_window(place, timings);
  if (!found) return std::unexpected(found.error());
  if (auto only = holds_only_session(place, found->owner, windows_of(visible_windows(), found->owner)); !only)
    return only;
  if (!still_session_window(place, *found))
    return std::unexpected("the session's window changed before it could be closed; nothing was closed");
  if (auto closed = close_window_by_hwnd(found->window); !closed) return std::unexpected(terminal_error_message(closed.error()));
  auto& ws = platform::windows();
  return wait_window_gone(place, timings, [&] { return !ws.is_window(found->window); });
}

std::optional<std::expected<void, std::string>> close_native_session_window(const SessionPlace& place,
                                                                            const RouteTimings& timings) {
  auto& compositor = platform::native_windows();
  if (compositor.route() == WindowRoute::X11) return std::nullopt;
  if (auto x = search_x_window(place, timings); x || x.error().ambiguous) return std::nullopt;
  auto windows = compositor.list();
  if (!windows) return std::unexpected(windows.error());
  auto found = platform::pick_session_window(*windows, native_query(place));
  if (!found) return std::unexpected(found.error());
  const NativeWindow& window = found->window;
  const auto own = std::ranges::count_if(*windows, [&](const NativeWindow& w) { return w.pid == window.pid; });
  if (auto only = holds_only_session(place, window.pid, static_cast<size_t>(own)); !only) return only;
  if (auto closed = compositor.close(window); !closed) return std::unexpected(closed.error());
  auto gone = wait_window_gone(place, timings, [&] {
    auto now = compositor.list();
    return now && std::ranges::none_of(*now, [&](const NativeWindow& w) { return w.id == window.id; });
  });
  if (!gone) return gone;
  MK_INFO(kTarget, "closed the session's window through the compositor", log::text("window", window.id),
          log::number("pid", window.pid), log::text("route", platform::window_route_key(compositor.route())));
  return std::expected<void, std::string>{};
}

}  // namespace mewlark::terminal
