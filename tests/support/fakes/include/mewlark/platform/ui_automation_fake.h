#pragma once
// Scripted UI Automation element trees for tests.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/ui_automation.h"

namespace mewlark::platform {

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
};

}  // namespace mewlark::platform
