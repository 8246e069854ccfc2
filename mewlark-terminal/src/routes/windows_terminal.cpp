#include "routes/windows_terminal.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/terminal/tab_elements.h"

namespace mewlark::terminal {
namespace {

constexpr const char* kTarget = "mewlark_terminal";

bool is_sibling(const SessionTabFacts& other, std::string_view session_id, uint32_t wt_pid,
                std::optional<int64_t> wt_hwnd) {
  if (other.session_id == session_id || other.wt_pid != wt_pid) return false;
  return !wt_hwnd || other.wt_hwnd == wt_hwnd;
}

log::Field opt_text(std::string_view name, const std::optional<std::string>& value) {
  return value ? log::text(name, *value) : log::display(name, "none");
}

enum class Step { Matched, NoMatch, Failed };

// Logs one selection step's outcome with its three records.
Step report(const std::expected<bool, UiaError>& outcome, std::string_view matched, std::string_view no_match,
            std::string_view failed, std::vector<log::Field> fields) {
  const auto emit = [&](log::Level level, std::string_view message, std::vector<log::Field> out) {
    if (log::enabled(level, kTarget)) log::emit(level, kTarget, message, std::span<const log::Field>(out));
  };
  if (!outcome) {
    fields.insert(fields.begin(), log::display("error", platform::uia_error_message(outcome.error())));
    emit(log::Level::Warn, failed, std::move(fields));
    return Step::Failed;
  }
  emit(*outcome ? log::Level::Info : log::Level::Warn, *outcome ? matched : no_match, std::move(fields));
  return *outcome ? Step::Matched : Step::NoMatch;
}

}  // namespace

std::optional<uint64_t> infer_wt_tab_ordinal(std::span<const SessionTabFacts> sessions, std::string_view session_id,
                                             uint32_t wt_pid, std::optional<int64_t> wt_hwnd) {
  std::vector<std::string> sibling_names;
  std::set<uint64_t> claimed;
  for (const auto& other : sessions) {
    if (!is_sibling(other, session_id, wt_pid, wt_hwnd)) continue;
    if (other.tab_name) {
      const std::string_view name = trim_ws(*other.tab_name);
      if (!name.empty()) sibling_names.emplace_back(name);
    }
    if (other.tab_index) claimed.insert(*other.tab_index);
  }

  const auto window = resolve_wt_window(wt_pid, wt_hwnd);
  if (!window) return std::nullopt;
  const auto count = count_wt_tab_items(*window);
  if (!count) return std::nullopt;

  for (const std::string& name : sibling_names)
    for (uint64_t ordinal : wt_tab_ordinals_by_name(wt_pid, wt_hwnd, name)) claimed.insert(ordinal);

  std::optional<uint64_t> unclaimed;
  for (uint64_t ordinal = 0; ordinal < *count; ++ordinal) {
    if (claimed.contains(ordinal)) continue;
    if (unclaimed) return std::nullopt;
    unclaimed = ordinal;
  }
  return unclaimed;
}

std::expected<uint32_t, std::string> run_wt_focus_tab(uint64_t ordinal) {
  platform::ChildSpec spec;
  spec.program = "wt";
  if (auto local = env_nonempty("LOCALAPPDATA")) {
    const auto installed = std::filesystem::path(*local) / "Microsoft" / "WindowsApps" / "wt.exe";
    std::error_code ec;
    (void)std::filesystem::status(installed, ec);
    if (!ec) spec.program = installed.string();
  }
  spec.args = {"-w", "0", "focus-tab", "-t", std::to_string(ordinal)};
  auto ran = platform::child_process().run(spec, {kWtFocusTabTimeLimit, std::chrono::milliseconds(25)});
  if (!ran) return std::unexpected(ran.error().message);
  return ran->exit_code;
}

TerminalResult<Pid> focus_wt_tab(const WtFocusRequest& request) {
  const uint32_t wt_pid = request.wt_pid;
  const auto window = resolve_wt_window(wt_pid, request.wt_hwnd);
  if (!window) {
    MK_WARN(kTarget, "no visible WT window owned by this PID", log::number("wt_pid", wt_pid));
    return std::unexpected(TerminalError::no_visible_window(wt_pid));
  }
  const WindowHandle hwnd = *window;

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
  if (windows.is_minimized(hwnd)) windows.restore_window(hwnd);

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

FocusOutcome focus_wt_tab_route(const FocusTarget& target, std::string_view needle) {
  const TerminalIdentity& id = target.identity;
  if (!id.wt_pid) return std::unexpected(terminal_error_message(TerminalError::no_visible_window(0)));
  auto focused = focus_wt_tab({*id.wt_pid, id.wt_hwnd, id.console_hwnd, id.tab_automation_id,
                               std::string(needle), target.effective_tab_index()});
  if (!focused) return std::unexpected(terminal_error_message(focused.error()));
  return *focused;
}

}  // namespace mewlark::terminal
