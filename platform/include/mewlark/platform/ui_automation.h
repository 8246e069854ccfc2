#pragma once
// UI Automation: the element tree below a top-level window, as tab routines walk it. Elements
// are opaque ids valid for the tree they came from. Every read can fail on its own: a failed read
// gives nullopt, a failed search or element fetch gives `UiaError`.
//
// Linux has no UI Automation: its backend fails every search with "UI Automation unavailable",
// which callers treat as "not found". The fake serves scripted element trees.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/platform/windows.h"

namespace mewlark::platform {

using UiaElement = uint64_t;

struct UiaError {
  int32_t status = 0;  // the COM-style status code
  std::string detail;  // what explains it, when known
};
// "UI Automation unavailable (0x80004001)"; without a detail "UI Automation error 0x80004005"
std::string uia_error_message(const UiaError& error);

inline constexpr int kUiaTabItemControlType = 50019;
inline constexpr int32_t kUiaNotImplemented = static_cast<int32_t>(0x80004001U);
inline constexpr int32_t kUiaFailed = static_cast<int32_t>(0x80004005U);

// One fetched element of a search, or the failure of fetching it.
using UiaFetch = std::expected<UiaElement, UiaError>;

class UiAutomation {
 public:
  virtual ~UiAutomation() = default;
  // All descendants of the window's element, in tree order (parents before children).
  virtual std::expected<std::vector<UiaFetch>, UiaError> window_descendants(WindowHandle window) = 0;
  // All descendants of an element, in tree order.
  virtual std::expected<std::vector<UiaFetch>, UiaError> element_descendants(UiaElement element) = 0;
  virtual std::optional<int> control_type(UiaElement element) = 0;
  // Text properties as decoded from the system, untrimmed.
  virtual std::optional<std::string> name(UiaElement element) = 0;
  virtual std::optional<std::string> automation_id(UiaElement element) = 0;
  virtual std::optional<std::string> class_name(UiaElement element) = 0;
  // 0 or a failed read: none.
  virtual std::optional<WindowHandle> native_window_handle(UiaElement element) = 0;
  // The SelectionItem pattern's IsSelected; nullopt when the pattern or the answer is missing.
  virtual std::optional<bool> is_selected(UiaElement element) = 0;
  // SelectionItem.Select and Invoke.Invoke; false when the pattern is missing or the call fails.
  virtual bool select(UiaElement element) = 0;
  virtual bool invoke(UiaElement element) = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::UiAutomation> {
  static platform::UiAutomation& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline UiAutomation& ui_automation() { return Backend<UiAutomation>::get(); }
using ScopedUiAutomation = ScopedBackend<UiAutomation>;
}  // namespace mewlark::platform
