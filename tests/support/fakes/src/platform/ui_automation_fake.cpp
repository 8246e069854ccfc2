/*
 * Builds a fake accessibility tree from nested nodes and answers searches and property reads on
 * it. set_tree flattens the nodes into elements_, each stored with the handles of its descendants,
 * and a handle is the element's position there counted from 1, so 0 is never valid. Searches
 * return handles, which the property reads, select and invoke resolve through find. Window
 * searches and successful select and invoke calls are logged in calls.
 */
#include <algorithm>

#include "mewlark/platform/ui_automation_fake.h"

namespace mewlark::platform {

FakeUiAutomation::Node FakeUiAutomation::tab(std::string name, std::optional<std::string> id,
                                             std::optional<bool> selected) {
  Node node;
  // Copied before the next line moves name away.
  node.label = name;
  node.name = std::move(name);
  node.automation_id = std::move(id);
  node.selected = selected;
  return node;
}

FakeUiAutomation::Node FakeUiAutomation::other(std::string name, std::vector<Node> children) {
  Node node;
  node.label = name;
  node.name = std::move(name);
  node.control_type = 50000;
  node.can_select = false;
  node.children = std::move(children);
  return node;
}

// Stores a node ahead of its children, so handles follow document order: for A holding B and D,
// with C inside B, an empty fake gives A 1, B 2, C 3 and D 4, and A's descendants become 2, 3, 4.
UiaElement FakeUiAutomation::add(const Node& node) {
  Flat flat{node, {}};
  // The nesting is kept as the descendants list instead, so the stored copy drops its children.
  flat.node.children.clear();
  if (flat.node.label.empty() && node.name) flat.node.label = *node.name;
  elements_.push_back(std::move(flat));
  const UiaElement id = elements_.size();
  std::vector<UiaElement> below;
  for (const Node& child : node.children) {
    const UiaElement child_id = add(child);
    below.push_back(child_id);
    // This reference holds only until the next add, which may reallocate elements_, so the handles
    // are copied out at once.
    const auto& grand = elements_[child_id - 1].descendants;
    below.insert(below.end(), grand.begin(), grand.end());
  }
  // Looked up again by index because the recursive adds may have moved the element since it was
  // pushed.
  elements_[id - 1].descendants = std::move(below);
  return id;
}

void FakeUiAutomation::set_tree(WindowHandle window, std::vector<Node> roots) {
  std::vector<UiaElement> all;
  for (const Node& root : roots) {
    const UiaElement id = add(root);
    all.push_back(id);
    const auto& below = elements_[id - 1].descendants;
    all.insert(all.end(), below.begin(), below.end());
  }
  // Replaces the window's list but leaves earlier elements in elements_, so handles from a
  // previous tree still resolve.
  windows_[window] = std::move(all);
}

const FakeUiAutomation::Flat* FakeUiAutomation::find(UiaElement element) const {
  if (element == 0 || element > elements_.size()) return nullptr;
  return &elements_[element - 1];
}

std::expected<std::vector<UiaFetch>, UiaError> FakeUiAutomation::fetch_all(
    const std::vector<UiaElement>& elements) const {
  std::vector<UiaFetch> out;
  for (UiaElement element : elements) {
    // A failing element puts an error in its own slot while the search as a whole succeeds, so the
    // result keeps one entry per element, in order.
    if (find(element)->node.fetch_fails)
      out.emplace_back(std::unexpected(UiaError{kUiaFailed, "element fetch failed"}));
    else
      out.emplace_back(element);
  }
  return out;
}

std::expected<std::vector<UiaFetch>, UiaError> FakeUiAutomation::window_descendants(WindowHandle window) {
  calls.push_back("search " + std::to_string(window));
  auto it = windows_.find(window);
  // An unknown window fails the whole search, unlike a window given an empty tree, which yields an
  // empty list.
  if (it == windows_.end()) return std::unexpected(UiaError{kUiaFailed, "no element for the window"});
  return fetch_all(it->second);
}

std::expected<std::vector<UiaFetch>, UiaError> FakeUiAutomation::element_descendants(UiaElement element) {
  const Flat* flat = find(element);
  if (!flat) return std::unexpected(UiaError{kUiaFailed, "stale element"});
  return fetch_all(flat->descendants);
}

std::optional<int> FakeUiAutomation::control_type(UiaElement element) {
  const Flat* flat = find(element);
  return flat ? flat->node.control_type : std::nullopt;
}

std::optional<std::string> FakeUiAutomation::name(UiaElement element) {
  const Flat* flat = find(element);
  return flat ? flat->node.name : std::nullopt;
}

std::optional<std::string> FakeUiAutomation::automation_id(UiaElement element) {
  const Flat* flat = find(element);
  return flat ? flat->node.automation_id : std::nullopt;
}

std::optional<std::string> FakeUiAutomation::class_name(UiaElement element) {
  const Flat* flat = find(element);
  return flat ? flat->node.class_name : std::nullopt;
}

std::optional<WindowHandle> FakeUiAutomation::native_window_handle(UiaElement element) {
  const Flat* flat = find(element);
  // A stored handle of 0 stands for an element without a native window.
  if (!flat || flat->node.native_hwnd == 0) return std::nullopt;
  return flat->node.native_hwnd;
}

std::optional<bool> FakeUiAutomation::is_selected(UiaElement element) {
  const Flat* flat = find(element);
  return flat ? flat->node.selected : std::nullopt;
}

bool FakeUiAutomation::select(UiaElement element) {
  const Flat* flat = find(element);
  // A refused select leaves nothing in calls. An accepted one is only logged by label and does not
  // change what is_selected reports.
  if (!flat || !flat->node.can_select) return false;
  calls.push_back("select " + flat->node.label);
  return true;
}

bool FakeUiAutomation::invoke(UiaElement element) {
  const Flat* flat = find(element);
  if (!flat || !flat->node.can_invoke) return false;
  calls.push_back("invoke " + flat->node.label);
  return true;
}

}  // namespace mewlark::platform
