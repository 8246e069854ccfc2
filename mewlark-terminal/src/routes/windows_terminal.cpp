// Windows Terminal's route: its tabs through the Terminal's command line and UI Automation (which
// only the Windows platform offers; elsewhere every tab step finds nothing and the window is
// raised alone).

#include "routes/windows_terminal.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/ui_automation.h"
#include "mewlark/platform/windows.h"
#include "mewlark/terminal/tab_elements.h"
#include "routes/routes.h"

namespace mewlark::terminal {
namespace {

// Brings a session's Windows Terminal tab forward or closes it, finding the tab by its console
// window, then its identity, then its ordinal. focus() gathers the evidence, including an ordinal
// inferred from what sibling sessions leave free, and passes it to focus_wt_tab, which tries the
// wt command line before UI Automation. Focusing still succeeds when no tab is matched, with the
// window raised alone, whereas close() refuses, because its shortcut would hit whichever tab is
// selected. Typing is left to the window route this route owns.
constexpr const char* kTarget = "mewlark_terminal";

bool is_sibling(const StoredSession& other, std::string_view session_id, uint32_t wt_pid,
                std::optional<int64_t> wt_hwnd) {
  // A session without a recorded wt_pid compares unequal to any number and is no sibling. When
  // wt_hwnd is given, a session that recorded no window is left out too; when it is absent,
  // sessions from every window of that process count.
  if (other.id == session_id || other.identity.wt_pid != wt_pid) return false;
  return !wt_hwnd || other.identity.wt_hwnd == wt_hwnd;
}

// An absent value is logged as "none" so that the record keeps the field.
log::Field opt_text(std::string_view name, const std::optional<std::string>& value) {
  return value ? log::text(name, *value) : log::display(name, "none");
}

// Failed means UI Automation gave an error, NoMatch that it worked and found no such tab.
// focus_wt_tab treats both alike and goes on to its next evidence.
enum class Step { Matched, NoMatch, Failed };

// Logs one selection step's outcome with its three records.
Step report(const std::expected<bool, UiaError>& outcome, std::string_view matched, std::string_view no_match,
            std::string_view failed, std::vector<log::Field> fields) {
  const auto emit = [&](log::Level level, std::string_view message, std::vector<log::Field> out) {
    if (log::enabled(level, kTarget)) log::emit(level, kTarget, message, std::span<const log::Field>(out));
  };
  if (!outcome) {
    // The error goes in front of the caller's fields; fields is taken by value so that it can be
    // changed here.
    fields.insert(fields.begin(), log::display("error", platform::uia_error_message(outcome.error())));
    emit(log::Level::Warn, failed, std::move(fields));
    return Step::Failed;
  }
  emit(*outcome ? log::Level::Info : log::Level::Warn, *outcome ? matched : no_match, std::move(fields));
  return *outcome ? Step::Matched : Step::NoMatch;
}

}  // namespace

// Infers the session's tab by elimination: ordinals that siblings recorded, or that carry a
// sibling's tab name, are claimed, and the answer is the one ordinal left. With 3 tabs and claims
// {0, 2} it is 1; with only {0} claimed, 1 and 2 are both free and there is no answer. No window,
// no tab count or no free tab also gives none.
std::optional<uint64_t> infer_wt_tab_ordinal(std::span<const StoredSession> sessions, std::string_view session_id,
                                             uint32_t wt_pid, std::optional<int64_t> wt_hwnd) {
  std::vector<std::string> sibling_names;
  // A set, since a sibling's recorded index and its name often claim the same ordinal.
  std::set<uint64_t> claimed;
  for (const auto& other : sessions) {
    if (!is_sibling(other, session_id, wt_pid, wt_hwnd)) continue;
    if (auto name = trimmed_non_empty(other.identity.tab_name)) sibling_names.push_back(std::move(*name));
    if (other.identity.tab_index) claimed.insert(*other.identity.tab_index);
  }

  const auto window = resolve_wt_window(wt_pid, wt_hwnd);
  if (!window) return std::nullopt;
  const auto count = count_wt_tab_items(*window);
  if (!count) return std::nullopt;

  // Names are looked up only after the window and its tab count are known, so the early returns
  // above skip these lookups. A name shared by several tabs claims each of them.
  for (const std::string& name : sibling_names)
    for (uint64_t ordinal : wt_tab_ordinals_by_name(wt_pid, wt_hwnd, name)) claimed.insert(ordinal);

  std::optional<uint64_t> unclaimed;
  for (uint64_t ordinal = 0; ordinal < *count; ++ordinal) {
    if (claimed.contains(ordinal)) continue;
    // A second free ordinal makes the answer ambiguous, and no answer is better than selecting a
    // stranger's tab.
    if (unclaimed) return std::nullopt;
    unclaimed = ordinal;
  }
  return unclaimed;
}

// Runs `wt -w 0 focus-tab -t <ordinal>` and hands back its exit code. A non-zero code still
// arrives as a value, so the caller must test it; the error side is for a child that could not be
// run to its end.
std::expected<uint32_t, std::string> run_wt_focus_tab(uint64_t ordinal) {
  platform::ChildSpec spec;
  spec.program = "wt";
  if (auto local = env_nonempty("LOCALAPPDATA")) {
    const auto installed = std::filesystem::path(*local) / "Microsoft" / "WindowsApps" / "wt.exe";
    std::error_code ec;
    (void)std::filesystem::status(installed, ec);
    // The full path replaces the bare name only if the check reported no error; otherwise "wt" is
    // left to be found by name.
    if (!ec) spec.program = installed.string();
  }
  // Window 0 is Windows Terminal's name for the most recently used window, not a handle, so the
  // intended window has to be raised before this runs.
  spec.args = {"-w", "0", "focus-tab", "-t", std::to_string(ordinal)};
  auto ran = platform::child_process().run(spec, {kWtFocusTabTimeLimit, std::chrono::milliseconds(25)});
  if (!ran) return std::unexpected(ran.error().message);
  return ran->exit_code;
}

// Succeeds whenever a visible window was found for wt_pid, even if no tab could be selected; the
// log tells the two cases apart. The error covers only the missing window.
TerminalResult<Pid> focus_wt_tab(const WtFocusRequest& request) {
  const uint32_t wt_pid = request.wt_pid;
  const auto window = resolve_wt_window(wt_pid, request.wt_hwnd);
  if (!window) {
    MK_WARN(kTarget, "no visible WT window owned by this PID", log::number("wt_pid", wt_pid));
    return std::unexpected(TerminalError::no_visible_window(wt_pid));
  }
  const WindowHandle hwnd = *window;

  // Raising comes first because the command acts on the most recently used window. If there is no
  // ordinal, the raise fails or the command does not exit with 0, control falls through to the UI
  // Automation steps.
  if (request.tab_ordinal && bring_hwnd_to_foreground(hwnd)) {
    const uint64_t ordinal = *request.tab_ordinal;
    auto ran = run_wt_focus_tab(ordinal);
    if (ran && *ran == 0) {
      MK_INFO(kTarget, "WT tab switch via wt.exe focus-tab succeeded", log::number("wt_pid", wt_pid),
              log::number("wt_hwnd", hwnd), log::number("tab_ordinal", ordinal));
      return Pid{wt_pid};
    }
    if (ran)
      MK_WARN(kTarget, "WT tab switch via wt.exe focus-tab returned non-zero", log::number("wt_pid", wt_pid),
              log::number("wt_hwnd", hwnd), log::number("tab_ordinal", ordinal), log::number("exit_code", *ran));
    else
      MK_WARN(kTarget, "WT tab switch via wt.exe focus-tab failed to spawn", log::number("wt_pid", wt_pid),
              log::number("wt_hwnd", hwnd), log::number("tab_ordinal", ordinal), log::display("error", ran.error()));
  }

  auto& windows = platform::windows();
  // From here on the tab is selected first and the window raised last, so that it comes forward
  // already showing the session.
  if (windows.is_minimized(hwnd)) windows.restore_window(hwnd);

  // Evidence is tried from the most specific to the least: the console window handle, then
  // automation id or name, then position. Each step runs only while matched is still false.
  bool matched = false;
  if (request.console_hwnd) {
    matched = report(select_wt_tab_by_native_hwnd(hwnd, *request.console_hwnd),
                     "WT tab switch by native console HWND: matched before foreground",
                     "WT tab switch by native console HWND: no matching TabItem",
                     "WT tab switch by native console HWND: UIA failed",
                     {log::number("wt_pid", wt_pid), log::number("wt_hwnd", hwnd),
                      log::number("console_hwnd", *request.console_hwnd)}) == Step::Matched;
  }
  if (!matched) {
    matched = report(select_wt_tab_by_identity(hwnd, request.tab_automation_id, request.needle),
                     "WT tab switch by identity: matched before foreground",
                     "WT tab switch by identity: no matching TabItem", "WT tab switch by identity: UIA failed",
                     {log::number("wt_pid", wt_pid), opt_text("automation_id", request.tab_automation_id),
                      log::text("name", request.needle)}) == Step::Matched;
  }
  if (!matched) {
    // The same ordinal that the command line may just have failed with is tried again, this time
    // through UI Automation on this exact window.
    if (request.tab_ordinal) {
      matched = report(select_wt_tab_by_ordinal(hwnd, *request.tab_ordinal),
                       "WT tab switch ordinal fallback: matched before foreground",
                       "WT tab switch ordinal fallback: no TabItem at that ordinal",
                       "WT tab switch ordinal fallback: UIA failed",
                       {log::number("wt_pid", wt_pid), log::number("tab_ordinal", *request.tab_ordinal)}) ==
                Step::Matched;
    } else {
      MK_WARN(kTarget, "WT tab switch: no identity match and no ordinal fallback; user must Ctrl+Tab manually",
              log::number("wt_pid", wt_pid));
    }
  }

  (void)detail::raise_window(hwnd);
  if (!matched)
    MK_WARN(kTarget, "WT foregrounded without a confirmed preselected tab", log::number("wt_pid", wt_pid),
            log::number("wt_hwnd", hwnd));
  return Pid{wt_pid};
}

namespace {

// A tab selector's outcome: true when selected, after logging it as the table of the close says.
template <class Fields>
bool selected(const std::expected<bool, platform::UiaError>& outcome, const char* selected_message,
              const char* unmatched_message, const char* failed_message, Fields fields) {
  // Both "no such tab" and a UI Automation error return false, so close() moves on to its next
  // evidence in either case. Fields is copied in because the failure branch puts the error at its
  // front.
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

// Requires a place with a recorded wt_pid, which focus() and close() read without a check, and a
// non-null window route, which type() calls directly.
class WindowsTerminalRoute final : public TerminalRoute {
 public:
  WindowsTerminalRoute(SessionPlace place, const RouteServices& services, std::unique_ptr<TerminalRoute> window)
      : place_(std::move(place)), services_(services), window_(std::move(window)) {}
  std::string_view name() const override { return "windows-terminal"; }

  // The recorded tab ordinal, else the one the other sessions of the same Terminal leave; the tab
  // name, else the console title, else the session's stamp as the needle.
  RouteOutcome focus() override {
    const TerminalIdentity& id = place_.identity;
    // Without a session source the list is empty and nothing is claimed, so inference succeeds
    // only for a window with a single tab, giving ordinal 0.
    const std::vector<StoredSession> sessions = services_.sessions ? services_.sessions() : std::vector<StoredSession>{};
    const std::optional<uint64_t> inferred = infer_wt_tab_ordinal(sessions, place_.session_id, *id.wt_pid, id.wt_hwnd);
    std::string needle;
    // The needle is never left unset: the stamp is built from the session id when neither the tab
    // name nor the title holds more than blanks.
    if (auto name = trimmed_non_empty(id.tab_name)) needle = *name;
    else if (auto title = trimmed_non_empty(id.console_title)) needle = *title;
    else needle = title_stamp_for_session(place_.session_id);
    // The recorded index wins over the inferred one.
    auto focused = focus_wt_tab({*id.wt_pid, id.wt_hwnd, id.console_hwnd, id.tab_automation_id, std::move(needle),
                                 id.tab_index ? id.tab_index : inferred});
    if (!focused) return std::unexpected(terminal_error_message(focused.error()));
    // The tab step reports only a process, so the window is taken from what is now active. If that
    // is not the session's window, the result still counts as done but carries no window.
    auto seen = focused_by_active_window(place_, *focused);
    return RouteDone{seen.pid, seen.window, std::nullopt};
  }
  // Nothing from this route's own focus() is passed along; the window route finds and checks its
  // target itself.
  RouteOutcome type(std::string_view text) override { return window_->type(text); }
  RouteOutcome close() override;
  bool types_into_active_window() const override { return true; }

 private:
  SessionPlace place_;
  RouteServices services_;
  std::unique_ptr<TerminalRoute> window_;
};

// Selects the session's tab in its Windows Terminal window, then closes it with Ctrl+Shift+W,
// sent only while that window is the active window.
RouteOutcome WindowsTerminalRoute::close() {
  // Only recorded evidence is used here. The inferred ordinal and the title or stamp needle that
  // focus() accepts are left out, since a wrong guess would close another session's tab.
  const TerminalIdentity& id = place_.identity;
  const uint32_t wt_pid = *id.wt_pid;
  auto window = resolve_wt_window(wt_pid, id.wt_hwnd);
  if (!window) {
    MK_WARN(kTarget, "no visible WT window owned by this PID", log::number("wt_pid", wt_pid));
    return std::unexpected(terminal_error_message(TerminalError::no_visible_window(wt_pid)));
  }
  if (auto raised = bring_hwnd_to_foreground(*window); !raised) return std::unexpected(terminal_error_message(raised.error()));
  // Stays false until one selector confirms its tab, and the shortcut is reached only when it is
  // true.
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
  // The position comes last because it names a place in the tab row and not the session: it shifts
  // when tabs are moved or closed.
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
  // Gives the selection time to take effect before the key. Another window can come to the front
  // during the pause, so the window is raised again afterwards.
  pause_ms(services_.timings.windows_terminal_close_settle_ms);
  if (auto raised = bring_hwnd_to_foreground(*window); !raised) return std::unexpected(terminal_error_message(raised.error()));
  auto& ws = platform::windows();
  // A successful raise is not taken as proof: the key goes to whichever window is active, so that
  // is read back. Having no active window at all also compares unequal and refuses.
  if (ws.foreground_window() != window)
    return std::unexpected(
        terminal_error_message(TerminalError::win32("WT window is not the active window; close shortcut not sent")));
  platform::KeyChord chord;
  chord.character = U'w';
  chord.ctrl = true;
  chord.shift = true;
  if (!ws.send_key(chord)) return std::unexpected(terminal_error_message(TerminalError::win32("close shortcut input refused")));
  MK_INFO(kTarget, "WT tab close shortcut sent", log::number("wt_pid", wt_pid), log::maybe("wt_hwnd", id.wt_hwnd));
  // Done means the platform accepted the shortcut; the tab's disappearance is not waited for.
  return RouteDone{wt_pid, window, std::nullopt};
}

}  // namespace

// Takes ownership of the window route, which must not be null, and keeps copies of the place and
// the services.
std::unique_ptr<TerminalRoute> make_windows_terminal_route(const SessionPlace& place, const RouteServices& services,
                                                           std::unique_ptr<TerminalRoute> window_route) {
  return std::make_unique<WindowsTerminalRoute>(place, services, std::move(window_route));
}

}  // namespace mewlark::terminal
