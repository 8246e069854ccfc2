#pragma once
// Terminal tabs shown as elements of their window (UI Automation, where the platform has it):
// selecting the tab whose name matches the session's console title, best effort, once the window
// route brought the session's window forward.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/terminal/x_windows.h"

namespace mewlark::terminal {

// One UI Automation element below a window, as the tab switch sees it.
struct TabElement {
  std::optional<int> control_type;  // nullopt: reading it failed
  std::optional<std::string> name;  // nullopt: reading it failed
  std::function<bool()> select;     // SelectionItem.Select; empty: no such pattern
  std::function<bool()> invoke;     // Invoke.Invoke; empty: no such pattern
};
inline constexpr int kTabItemControlType = 50019;

// All descendants of a window, or the text of the UI Automation failure.
using TabElementSource = std::function<std::expected<std::vector<TabElement>, std::string>(WindowHandle)>;
// The source of this platform: UI Automation is not available on Linux.
TabElementSource platform_tab_elements();

enum class TabSwitch { Matched, NoMatch };

// A tab name (lower-cased, then trimmed) matches a non-empty needle when it is not empty and
// equals or contains the needle, or when the needle has at least 4 bytes and contains the name.
bool wt_tab_name_matches(std::string_view tab_name, std::string_view needle);

// Scans the window's tab items and selects the first matching one that can be selected or
// invoked; an error is the UI Automation failure text.
std::expected<TabSwitch, std::string> switch_wt_tab_by_title(WindowHandle window, std::string_view console_title,
                                                            std::string_view needle,
                                                            const TabElementSource& elements);

}  // namespace mewlark::terminal
