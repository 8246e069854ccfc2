#pragma once
// Terminal tabs shown as elements of their window (UI Automation, where the platform has it): the
// selected tab of a Windows Terminal window and of a VS Code or Cursor window, and selecting a tab
// again by its console window, its identity, its position or its name. Everything runs on the
// caller's thread through the platform's UiAutomation backend and keeps nothing between calls; on
// Linux the backend is unavailable and every operation gives its "not found" result.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/ui_automation.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

using platform::UiaElement;
using platform::UiaError;

// One element below a window, as the tab routines see it.
struct TabElement {
  std::optional<int> control_type;  // nullopt: reading it failed
  std::optional<std::string> name;  // nullopt: reading it failed
  std::function<bool()> select;     // SelectionItem.Select; empty: no such pattern
  std::function<bool()> invoke;     // Invoke.Invoke; empty: no such pattern
};
inline constexpr int kTabItemControlType = platform::kUiaTabItemControlType;

// All descendants of a window, or the text of the UI Automation failure.
using TabElementSource = std::function<std::expected<std::vector<TabElement>, std::string>(WindowHandle)>;
// The descendants through the platform's UI Automation backend.
TabElementSource platform_tab_elements();

// A tab name (lower-cased, then trimmed) matches a non-empty needle when it is not empty and
// equals or contains the needle, or when the needle has at least 4 bytes and contains the name.
bool wt_tab_name_matches(std::string_view tab_name, std::string_view needle);

enum class TabSwitch { Matched, NoMatch };
// Scans the window's tab items and selects the first one whose name matches the needle (the
// console title, lower-cased) and that can be selected or invoked; an error is the UI Automation
// failure text. Best effort, once the window route brought the session's window forward.
std::expected<TabSwitch, std::string> switch_wt_tab_by_title(WindowHandle window, std::string_view console_title,
                                                            std::string_view needle);

// "WtTabIdentity { automation_id: Some(\"x\"), name: None, ordinal: Some(1) }"
std::string debug_text(const WtTabIdentity& identity);
// All descendants of an element, every fetch checked.
std::expected<std::vector<UiaElement>, UiaError> find_all_descendants(UiaElement element);
// SelectionItem.Select, else Invoke.Invoke; never fails.
bool select_tab_item(UiaElement element);
// Wanted trimmed and lower-cased (blank: false); the candidate lower-cased and trimmed; true
// when equal, when the candidate contains the wanted text, or when the wanted text has at least
// 4 bytes and contains the candidate. A blank candidate never matches.
bool tab_name_matches(std::string_view candidate, std::string_view wanted);

// The captured window when it still exists and belongs to the Terminal, else its first visible
// titled window.
std::optional<WindowHandle> resolve_wt_window(uint32_t wt_pid, std::optional<WindowHandle> captured);
std::expected<bool, UiaError> select_wt_tab_by_native_hwnd(WindowHandle window, WindowHandle console_window);
// The tab whose automation id equals the wanted one; with no id wanted, the only tab whose name
// matches (two or more matches are refused).
std::expected<bool, UiaError> select_wt_tab_by_identity(WindowHandle window,
                                                        const std::optional<std::string>& automation_id,
                                                        const std::optional<std::string>& name);
std::expected<bool, UiaError> select_wt_tab_by_ordinal(WindowHandle window, uint64_t ordinal);
// The number of tab items below the window.
std::expected<uint64_t, UiaError> count_wt_tab_items(WindowHandle window);
// Ordinals of the tabs whose name matches the title, in window order.
std::vector<uint64_t> wt_tab_ordinals_by_name(uint32_t wt_pid, std::optional<WindowHandle> captured,
                                              std::string_view title);

// Whole-word test on the element's class name (words split at ASCII white space, ASCII letters
// compared without case).
bool class_name_has_word(UiaElement element, std::string_view word);
// The tab item, or an element below it, has the class word "terminal-tab".
std::expected<bool, UiaError> is_terminal_tab_item(UiaElement tab_item);
// The selected terminal tab of a VS Code or Cursor window (or its only terminal tab).
std::optional<WtTabIdentity> capture_ide_terminal_tab(Pid host_pid);
// Brings the editor forward, selects the terminal tab by identity, else by ordinal, and brings
// it forward again; succeeds with the host pid whether or not a tab was selected.
TerminalResult<Pid> switch_ide_terminal_tab(Pid host_pid, const std::optional<std::string>& automation_id,
                                            const std::optional<std::string>& name, std::optional<uint64_t> ordinal);

}  // namespace mewlark::terminal
