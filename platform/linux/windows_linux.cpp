#include "mewlark/platform/windows.h"

#include <mutex>

#include "mewlark/base/text.h"
#include "x11_display.h"

namespace mewlark::platform {

std::vector<WindowHandle> LinuxWindows::top_level_windows() {
  std::vector<WindowHandle> out;
  for (uint64_t w : x11::client_windows()) out.push_back(static_cast<WindowHandle>(w));
  return out;
}

bool LinuxWindows::is_window_visible(WindowHandle window) {
  return x11::window_viewable(static_cast<uint64_t>(window));
}

std::optional<std::string> LinuxWindows::window_title(WindowHandle window) {
  return x11::window_title(static_cast<uint64_t>(window));
}

std::optional<WindowHandle> LinuxWindows::foreground_window() {
  if (auto w = x11::active_window()) return static_cast<WindowHandle>(*w);
  return std::nullopt;
}

std::optional<Pid> LinuxWindows::window_process_id(WindowHandle window) {
  return x11::window_pid(static_cast<uint64_t>(window));
}

// Backend-neutral: works on whatever Windows backend is installed.
std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  static std::mutex search_mutex;
  std::lock_guard lock(search_mutex);
  const std::string needle = to_lower(marker);
  Windows& ws = windows();
  for (WindowHandle w : ws.top_level_windows()) {
    if (!ws.is_window_visible(w)) continue;
    auto title = ws.window_title(w);
    if (!title || title->empty()) continue;
    if (to_lower(to_valid_utf8(*title)).find(needle) != std::string::npos) return w;
  }
  return std::nullopt;
}

}  // namespace mewlark::platform

namespace mewlark {
platform::Windows& DefaultBackend<platform::Windows>::instance() {
  static platform::LinuxWindows backend;
  return backend;
}
}  // namespace mewlark
