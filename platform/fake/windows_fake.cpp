/*
 * Answers window queries from a list in memory, in the order the list holds. An unknown handle
 * gives false or an empty result, not a failure.
 */
#include "mewlark/platform/windows.h"

namespace mewlark::platform {

// The pointer leads into windows_, so use it before that list changes.
const FakeWindows::Window* FakeWindows::find(WindowHandle window) const {
  for (const auto& w : windows_)
    if (w.handle == window) return &w;
  return nullptr;
}

std::vector<WindowHandle> FakeWindows::top_level_windows() {
  std::vector<WindowHandle> out;
  for (const auto& w : windows_) out.push_back(w.handle);
  return out;
}

bool FakeWindows::is_window_visible(WindowHandle window) {
  const Window* w = find(window);
  return w && w->visible;
}

std::optional<std::string> FakeWindows::window_title(WindowHandle window) {
  if (const Window* w = find(window)) return w->title;
  return std::nullopt;
}

std::optional<Pid> FakeWindows::window_process_id(WindowHandle window) {
  if (const Window* w = find(window)) return w->pid;
  return std::nullopt;
}

}  // namespace mewlark::platform
