/*
 * Plays a desktop's window list in memory. A call is logged first, then the window is looked up by
 * id, and only then is the refusal flag consulted, so a missing window is reported as gone even
 * while refusals are on. Failed calls are logged too and leave the list unchanged.
 */
#include <algorithm>

#include "mewlark/platform/native_windows.h"

namespace mewlark::platform {

std::expected<void, std::string> FakeNativeWindows::activate(const NativeWindow& window) {
  calls.push_back("activate " + window.id);
  auto it = std::find_if(windows.begin(), windows.end(), [&](const NativeWindow& w) { return w.id == window.id; });
  if (it == windows.end()) return std::unexpected(std::string("the window is gone"));
  if (refuse_focus) return std::unexpected(std::string("the compositor did not give the window the focus"));
  // Moves the focus: the other windows lose it in the same pass.
  for (auto& w : windows) w.focused = w.id == window.id;
  return {};
}

std::expected<void, std::string> FakeNativeWindows::close(const NativeWindow& window) {
  calls.push_back("close " + window.id);
  auto it = std::find_if(windows.begin(), windows.end(), [&](const NativeWindow& w) { return w.id == window.id; });
  if (it == windows.end()) return std::unexpected(std::string("the window is gone"));
  if (refuse_close) return std::unexpected(std::string("the compositor refused to close the window"));
  windows.erase(it);
  return {};
}

}  // namespace mewlark::platform
