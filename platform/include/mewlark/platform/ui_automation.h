#pragma once
// UI Automation: the element tree below a top-level window, as tab routines walk it. Elements
// are opaque ids valid for the tree they came from. Every read can fail on its own: a failed read
// gives nullopt, a failed search or element fetch gives `UiaError`.
//
// Linux has no UI Automation: its backend fails every search with "UI Automation unavailable",
// which callers treat as "not found". The fake serves scripted element trees.

#include <cstdint>
#include <expected>
#include <map>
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

class LinuxUiAutomation final : public UiAutomation {
 public:
  std::expected<std::vector<UiaFetch>, UiaError> window_descendants(WindowHandle window) override;
  std::expected<std::vector<UiaFetch>, UiaError> element_descendants(UiaElement element) override;
  std::optional<int> control_type(UiaElement) override { return std::nullopt; }
  std::optional<std::string> name(UiaElement) override { return std::nullopt; }
  std::optional<std::string> automation_id(UiaElement) override { return std::nullopt; }
  std::optional<std::string> class_name(UiaElement) override { return std::nullopt; }
  std::optional<WindowHandle> native_window_handle(UiaElement) override { return std::nullopt; }
  std::optional<bool> is_selected(UiaElement) override { return std::nullopt; }
  bool select(UiaElement) override { return false; }
  bool invoke(UiaElement) override { return false; }
};

// Scripted element trees per window. Every successful Select/Invoke is logged in `calls` as
// "select <label>" / "invoke <label>"; every window search as "search <window>".
class FakeUiAutomation final : public UiAutomation {
 public:
  struct Node {
    std::string label;  // for the call log; defaults to the name
    std::optional<int> control_type = kUiaTabItemControlType;
    std::optional<std::string> name;
    std::optional<std::string> automation_id;
    std::optional<std::string> class_name;
    WindowHandle native_hwnd = 0;
    std::optional<bool> selected;  // nullopt: no SelectionItem answer
    bool can_select = true;        // the SelectionItem pattern's Select works
    bool can_invoke = false;
    bool fetch_fails = false;  // fetching this element from a search fails
    std::vector<Node> children;
  };
  // A tab item with a name (and optionally an id and selection state).
  static Node tab(std::string name, std::optional<std::string> id = std::nullopt, std::optional<bool> selected = false);
  // Any other element (control type 50000, a button).
  static Node other(std::string name, std::vector<Node> children = {});

  void set_tree(WindowHandle window, std::vector<Node> roots);
  // The window's search fails.
  void fail_window(WindowHandle window) { failing_.push_back(window); }

  std::vector<std::string> calls;

  std::expected<std::vector<UiaFetch>, UiaError> window_descendants(WindowHandle window) override;
  std::expected<std::vector<UiaFetch>, UiaError> element_descendants(UiaElement element) override;
  std::optional<int> control_type(UiaElement element) override;
  std::optional<std::string> name(UiaElement element) override;
  std::optional<std::string> automation_id(UiaElement element) override;
  std::optional<std::string> class_name(UiaElement element) override;
  std::optional<WindowHandle> native_window_handle(UiaElement element) override;
  std::optional<bool> is_selected(UiaElement element) override;
  bool select(UiaElement element) override;
  bool invoke(UiaElement element) override;

 private:
  struct Flat {
    Node node;  // without children
    std::vector<UiaElement> descendants;
  };
  UiaElement add(const Node& node);
  const Flat* find(UiaElement element) const;
  std::expected<std::vector<UiaFetch>, UiaError> fetch_all(const std::vector<UiaElement>& elements) const;
  std::vector<Flat> elements_;  // id = index + 1
  std::map<WindowHandle, std::vector<UiaElement>> windows_;
  std::vector<WindowHandle> failing_;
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
