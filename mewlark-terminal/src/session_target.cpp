#include "mewlark/terminal/session_target.h"

#include <algorithm>
#include <thread>

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/native_windows.h"
#include "mewlark/platform/process_signals.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/focus.h"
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

// The processes a window of the session may belong to: its chain and its host.
std::vector<Pid> owners_of(const TerminalIdentity& identity) {
  std::vector<Pid> owners = identity.pid_chain;
  if (identity.host_pid && std::ranges::find(owners, *identity.host_pid) == owners.end())
    owners.push_back(*identity.host_pid);
  return owners;
}

// The chain up to its host, nearest first (the host appended when the chain does not hold it):
// the processes whose only window may be taken for the session's.
std::vector<Pid> owners_up_to_host(const TerminalIdentity& identity) {
  std::vector<Pid> owners = identity.pid_chain;
  if (identity.host_pid) {
    auto at = std::ranges::find(owners, *identity.host_pid);
    if (at != owners.end()) owners.erase(at + 1, owners.end());
    else owners.push_back(*identity.host_pid);
  }
  return owners;
}

bool is_owner(const TerminalIdentity& identity, std::optional<Pid> owner) {
  if (!owner) return false;
  const auto owners = owners_of(identity);
  return std::ranges::find(owners, *owner) != owners.end();
}

std::vector<std::string> stamps_of(std::optional<std::string_view> session_id) {
  if (!session_id) return {};
  auto [current, legacy] = session_title_stamps(*session_id);
  return {to_lower(current), to_lower(legacy)};
}

bool carries_stamp(std::string_view lower_title, const std::vector<std::string>& stamps) {
  return std::ranges::any_of(stamps, [&](const std::string& s) { return lower_title.find(s) != std::string_view::npos; });
}

std::optional<std::string> lower_name(Pid pid) {
  const auto& table = platform::process_table();
  auto entry = table.entry(pid);
  if (!entry) return std::nullopt;
  return to_lower(platform::windows_exe_name_of(table, *entry));
}

bool is_shell_name(std::string_view name) { return name == "cmd.exe" || name == "pwsh.exe" || name == "powershell.exe"; }

bool is_terminal_name(std::string_view name) {
  return name == "conhost.exe" || name == "openconsole.exe" || classify_host_exe(name).has_value();
}

// The chain member still runs as the process the chain recorded: alive, with the chain's next
// member as its parent (the outermost member: alive).
bool live_member(std::span<const Pid> chain, size_t i) {
  auto entry = platform::process_table().entry(chain[i]);
  if (!entry) return false;
  return i + 1 >= chain.size() || entry->parent_pid == chain[i + 1];
}

void pause(std::chrono::milliseconds ms) {
  if (ms.count() > 0) std::this_thread::sleep_for(ms);
}

// Waits until the process has ended (at most `limit`).
bool ended_within(Pid pid, const std::shared_ptr<platform::ProcessWatch>& watch, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool ended = watch ? watch->ended() : !platform::process_table().entry(pid).has_value();
    if (ended) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pause(std::chrono::milliseconds(20));
  }
}

std::string window_count_text(size_t n) { return std::to_string(n) + " windows"; }

}  // namespace

std::string terminal_program_name(const TerminalIdentity& identity) {
  if (identity.host_kind)
    if (auto name = host_display_name(*identity.host_kind, identity.host_pid); name && *name != "Console") return *name;
  return "the terminal";
}

SessionProcesses session_processes(const TerminalIdentity& identity) {
  SessionProcesses out;
  const std::span<const Pid> chain = identity.pid_chain;
  size_t inner_host = chain.size();  // where the host (or the innermost process of its run) sits
  if (identity.host_pid) {
    auto at = std::ranges::find(chain, *identity.host_pid);
    if (at != chain.end()) {
      const size_t h = static_cast<size_t>(at - chain.begin());
      if (live_member(chain, h)) out.host = chain[h];
      inner_host = h;
      // An IDE runs its terminals in nested processes of its own: the tab is a child of the
      // innermost one.
      auto host_name = lower_name(chain[h]);
      auto host_kind = host_name ? classify_host_exe(*host_name) : std::nullopt;
      while (host_kind && inner_host > 0) {
        auto name = lower_name(chain[inner_host - 1]);
        if (!name || classify_host_exe(*name) != host_kind) break;
        --inner_host;
      }
    } else if (platform::process_table().entry(*identity.host_pid)) {
      out.host = *identity.host_pid;
    }
  }
  if (inner_host == chain.size()) {
    // No terminal in the chain: a terminal multiplexer's server (tmux, screen) hosts the session,
    // and nothing beyond it, the init process least of all, is the session's.
    for (size_t i = 0; i < chain.size(); ++i) {
      auto name = chain[i] == 1 ? std::optional<std::string>("init") : lower_name(chain[i]);
      if (chain[i] == 1 || (name && (*name == "tmux" || *name == "screen"))) {
        inner_host = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < inner_host; ++i) {
    if (!live_member(chain, i)) continue;
    auto name = lower_name(chain[i]);
    if (name && !is_shell_name(*name) && !is_terminal_name(*name)) out.agents.push_back(chain[i]);
  }
  if (inner_host > 0 && inner_host < chain.size() && live_member(chain, inner_host - 1) &&
      platform::process_table().entry(chain[inner_host])) {
    out.tab_leader = chain[inner_host - 1];
    out.leader_parent = chain[inner_host];
  }
  return out;
}

namespace {

// Why the X server showed no window of the session: none at all, or several and nothing telling
// which (the terminal is then an X program, and no other route may guess either).
struct XMiss {
  std::string text;
  bool ambiguous = false;
};

std::expected<SessionWindow, XMiss> search_x_window(const TerminalIdentity& identity,
                                                    std::optional<std::string_view> session_id) {
  auto& ws = platform::windows();
  if (identity.console_hwnd && *identity.console_hwnd > 0) {
    if (auto top = ws.top_level_window_of(*identity.console_hwnd)) {
      auto owner = ws.window_process_id(*top);
      if (is_owner(identity, owner)) return SessionWindow{*top, *owner, WindowEvidence::ConsoleWindow};
      MK_DEBUG(kTarget, "recorded console window is not the session's; passed over",
               log::number("hwnd_int", *identity.console_hwnd), log::maybe("owner_pid", owner));
    }
  }
  const std::vector<WindowRow> rows = visible_windows();
  const auto stamps = stamps_of(session_id);
  for (const WindowRow& row : rows) {
    if (!carries_stamp(row.title, stamps)) continue;
    if (is_owner(identity, row.owner)) return SessionWindow{row.window, *row.owner, WindowEvidence::TitleStamp};
    MK_DEBUG(kTarget, "stamped window not owned by the session's processes; passed over",
             log::number("hwnd_int", row.window), log::maybe("owner_pid", row.owner));
  }
  // The nearest process (up to the host) that has windows, when it has exactly one.
  for (Pid pid : owners_up_to_host(identity)) {
    std::vector<WindowHandle> own;
    for (const WindowRow& row : rows)
      if (row.owner == pid) own.push_back(row.window);
    if (own.empty()) continue;
    if (own.size() == 1) return SessionWindow{own.front(), pid, WindowEvidence::OnlyWindow};
    MK_WARN(kTarget, "several windows of the session's terminal and none marked as the session's",
            log::number("pid", pid), log::number("window_count", own.size()));
    TerminalIdentity owner_identity;
    owner_identity.host_kind = identity.host_kind.value_or("conhost-direct");
    owner_identity.host_pid = pid;
    return std::unexpected(XMiss{"cannot tell which of the " + window_count_text(own.size()) + " of " +
                                     terminal_program_name(owner_identity) +
                                     " shows this session (its title does not carry the session's mark); nothing was done",
                                 true});
  }
  const Pid searched = identity.pid_chain.empty() ? identity.host_pid.value_or(0) : identity.pid_chain.front();
  return std::unexpected(XMiss{terminal_error_message(TerminalError::no_visible_window(searched))});
}

}  // namespace

std::expected<SessionWindow, std::string> find_session_window(const TerminalIdentity& identity,
                                                              std::optional<std::string_view> session_id) {
  auto found = search_x_window(identity, session_id);
  if (!found) return std::unexpected(std::move(found.error().text));
  return *found;
}

bool still_session_window(const TerminalIdentity& identity, const SessionWindow& window) {
  auto& ws = platform::windows();
  if (!ws.is_window(window.window)) return false;
  const auto owner = ws.window_process_id(window.window);
  return owner == window.owner && is_owner(identity, owner);
}

std::optional<std::string> input_refusal(const TerminalIdentity& identity, const SessionWindow& window,
                                         std::optional<std::string_view> session_id) {
  auto& ws = platform::windows();
  if (auto title = ws.window_title(window.window); title && carries_stamp(to_lower(to_valid_utf8(*title)), stamps_of(session_id)))
    return std::nullopt;
  size_t windows = 0;
  for (const WindowRow& row : visible_windows()) windows += row.owner == window.owner;
  const size_t tabs = platform::process_table().children(window.owner).size();
  if (tabs <= std::max<size_t>(windows, 1)) return std::nullopt;
  TerminalIdentity owner_identity = identity;
  owner_identity.host_pid = window.owner;
  return terminal_program_name(owner_identity) +
         " runs more tabs than it has windows and this window's title does not show the session's mark, so "
         "the session's tab cannot be confirmed; nothing was typed";
}

namespace {

using platform::NativeWindow;
using platform::WindowRoute;

platform::WindowQuery native_query(const TerminalIdentity& identity, std::optional<std::string_view> session_id) {
  return {owners_up_to_host(identity), session_id ? title_stamp_for_session(*session_id) : ""};
}

// The window the compositor shows for the session: among the windows of its processes up to its
// terminal, the one carrying its stamp (or `title_hint`, the title its terminal says it shows for
// the session), else their nearest process's only window. On desktops without a route the list
// itself fails with the plain refusal.
std::expected<platform::SessionWindow, std::string> find_native_window(platform::NativeWindows& compositor,
                                                                       const TerminalIdentity& identity,
                                                                       std::optional<std::string_view> session_id,
                                                                       std::optional<std::string_view> title_hint) {
  auto windows = compositor.list();
  if (!windows) return std::unexpected(windows.error());
  platform::WindowQuery query = native_query(identity, session_id);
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

FocusResult focus_x_window(const TerminalIdentity& identity, const SessionWindow& found,
                           std::optional<std::string_view> session_id, platform::NativeWindows& compositor,
                           WindowRoute route) {
  if (!still_session_window(identity, found))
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
  auto refusal = input_refusal(identity, found, session_id);
  out.shows_session = !refusal;
  if (refusal) out.not_shown = std::move(*refusal);
  return out;
}

FocusResult focus_native_window(const TerminalIdentity& identity, std::optional<std::string_view> session_id,
                                std::optional<std::string_view> title_hint, platform::NativeWindows& compositor) {
  auto found = find_native_window(compositor, identity, session_id, title_hint);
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
  if (!out.window) out.not_shown = std::string(kNativeWindowTakesNoKeys);
  return out;
}

}  // namespace

FocusResult focus_session_window(const TerminalIdentity& identity, std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> title_hint) {
  auto& compositor = platform::native_windows();
  const WindowRoute route = compositor.route();
  auto found = search_x_window(identity, session_id);
  if (found) return focus_x_window(identity, *found, session_id, compositor, route);
  // Outside a Wayland session every window is an X window; an X terminal with several windows
  // and nothing telling the session's is no case for the compositor either.
  if (route == WindowRoute::X11 || found.error().ambiguous) return std::unexpected(std::move(found.error().text));
  return focus_native_window(identity, session_id, title_hint, compositor);
}

TabEndTimings& tab_end_timings() {
  static TabEndTimings timings;
  return timings;
}

std::expected<void, std::string> end_session_tab(const TerminalIdentity& identity, const SessionProcesses& processes) {
  const std::string program = terminal_program_name(identity);
  if (!processes.tab_leader || !processes.leader_parent)
    return std::unexpected("cannot tell which tab of " + program + " runs this session; nothing was closed");
  const Pid leader = *processes.tab_leader;
  auto& table = platform::process_table();
  // Checked again just before the signal: still the host's child it was.
  auto entry = table.entry(leader);
  if (!entry || entry->parent_pid != *processes.leader_parent)
    return std::unexpected("the session's tab in " + program + " changed before it could be closed; nothing was closed");
  auto watch = table.watch(leader);
  const auto groups = table.groups(leader);
  std::vector<std::pair<Pid, bool>> targets;  // (pid or group, is a group)
  if (groups && groups->process_group == leader) targets.emplace_back(leader, true);
  else targets.emplace_back(leader, false);
  if (groups && groups->terminal_foreground_group && *groups->terminal_foreground_group > 1 &&
      *groups->terminal_foreground_group != leader)
    targets.emplace_back(*groups->terminal_foreground_group, true);

  auto& signals = platform::process_signals();
  const auto send = [&](platform::Signal signal) {
    bool any = false;
    for (auto [target, group] : targets) any |= group ? signals.to_group(target, signal) : signals.to_process(target, signal);
    return any;
  };
  if (!send(platform::Signal::HangUp))
    return std::unexpected("the session's processes in " + program + " could not be signalled; nothing was closed");
  const auto& timings = tab_end_timings();
  if (!ended_within(leader, watch, timings.hang_up_wait)) {
    MK_WARN(kTarget, "session's tab did not end on hang-up; asking it to terminate", log::number("pid", leader));
    send(platform::Signal::Terminate);
    if (!ended_within(leader, watch, timings.terminate_wait))
      return std::unexpected("the session's processes in " + program + " did not end");
  }
  MK_INFO(kTarget, "ended the session's terminal tab", log::number("tab_leader", leader),
          log::number("host_pid", *processes.leader_parent));
  return {};
}

namespace {

// A window can hold nothing but the session when its owner has that one window and every process
// it started belongs to the session; otherwise the refusal.
std::expected<void, std::string> holds_only_session(const TerminalIdentity& identity, Pid owner, size_t owner_windows) {
  const auto children = platform::process_table().children(owner);
  if (owner_windows == 1 && std::ranges::all_of(children, [&](Pid child) {
        return std::ranges::find(identity.pid_chain, child) != identity.pid_chain.end();
      }))
    return {};
  return std::unexpected("the window of " + terminal_program_name(identity) +
                         " shows more than this session; nothing was closed");
}

// Waits until the closed window has gone.
std::expected<void, std::string> wait_window_gone(const TerminalIdentity& identity, const std::function<bool()>& gone) {
  const auto until = std::chrono::steady_clock::now() + tab_end_timings().window_close_wait;
  while (!gone()) {
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(terminal_program_name(identity) +
                             " did not close the session's window (it may be asking for confirmation)");
    pause(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> close_session_window(const TerminalIdentity& identity,
                                                      std::optional<std::string_view> session_id) {
  auto found = find_session_window(identity, session_id);
  if (!found) return std::unexpected(found.error());
  size_t windows = 0;
  for (const WindowRow& row : visible_windows()) windows += row.owner == found->owner;
  if (auto only = holds_only_session(identity, found->owner, windows); !only) return only;
  if (!still_session_window(identity, *found))
    return std::unexpected("the session's window changed before it could be closed; nothing was closed");
  if (auto closed = close_window_by_hwnd(found->window); !closed) return std::unexpected(terminal_error_message(closed.error()));
  auto& ws = platform::windows();
  return wait_window_gone(identity, [&] { return !ws.is_window(found->window); });
}

std::optional<std::expected<void, std::string>> close_native_session_window(const TerminalIdentity& identity,
                                                                           std::optional<std::string_view> session_id) {
  auto& compositor = platform::native_windows();
  if (compositor.route() == WindowRoute::X11) return std::nullopt;
  if (auto x = search_x_window(identity, session_id); x || x.error().ambiguous) return std::nullopt;
  auto windows = compositor.list();
  if (!windows) return std::unexpected(windows.error());
  auto found = platform::pick_session_window(*windows, native_query(identity, session_id));
  if (!found) return std::unexpected(found.error());
  const NativeWindow& window = found->window;
  const auto own = std::ranges::count_if(*windows, [&](const NativeWindow& w) { return w.pid == window.pid; });
  if (auto only = holds_only_session(identity, window.pid, static_cast<size_t>(own)); !only) return only;
  if (auto closed = compositor.close(window); !closed) return std::unexpected(closed.error());
  auto gone = wait_window_gone(identity, [&] {
    auto now = compositor.list();
    return now && std::ranges::none_of(*now, [&](const NativeWindow& w) { return w.id == window.id; });
  });
  if (!gone) return gone;
  MK_INFO(kTarget, "closed the session's window through the compositor", log::text("window", window.id),
          log::number("pid", window.pid), log::text("route", platform::window_route_key(compositor.route())));
  return std::expected<void, std::string>{};
}
}  // namespace mewlark::terminal
