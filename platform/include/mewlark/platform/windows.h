#pragma once
// Top-level windows of the desktop. The Linux backend speaks X11/EWMH when a display is
// reachable and reports nothing otherwise; the fake serves a scripted window list.
// Window handles are integers (the X11 window id, or a Windows HWND value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

using WindowHandle = int64_t;

class Windows {
 public:
  virtual ~Windows() = default;
  // Top-level windows in enumeration (stacking-list) order.
  virtual std::vector<WindowHandle> top_level_windows() = 0;
  virtual bool is_window_visible(WindowHandle window) = 0;
  // The window's title; nullopt when it has none or cannot be read.
  virtual std::optional<std::string> window_title(WindowHandle window) = 0;
  // The window that has the input focus now.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // The process that owns the window.
  virtual std::optional<Pid> window_process_id(WindowHandle window) = 0;
};

// X11 through Xlib; every call reports nothing when no display can be opened.
class LinuxWindows final : public Windows {
 public:
  std::vector<WindowHandle> top_level_windows() override;
  bool is_window_visible(WindowHandle window) override;
  std::optional<std::string> window_title(WindowHandle window) override;
  std::optional<WindowHandle> foreground_window() override;
  std::optional<Pid> window_process_id(WindowHandle window) override;
};

class FakeWindows final : public Windows {
 public:
  struct Window {
    WindowHandle handle = 0;
    Pid pid = 0;
    std::string title;
    bool visible = true;
  };
  void add(Window window) { windows_.push_back(std::move(window)); }
  void set_foreground(std::optional<WindowHandle> window) { foreground_ = window; }

  std::vector<WindowHandle> top_level_windows() override;
  bool is_window_visible(WindowHandle window) override;
  std::optional<std::string> window_title(WindowHandle window) override;
  std::optional<WindowHandle> foreground_window() override { return foreground_; }
  std::optional<Pid> window_process_id(WindowHandle window) override;

 private:
  const Window* find(WindowHandle window) const;
  std::vector<Window> windows_;
  std::optional<WindowHandle> foreground_;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::Windows> {
  static platform::Windows& instance();
};
}  // namespace mewlark

namespace mewlark::platform {

inline Windows& windows() { return Backend<Windows>::get(); }
using ScopedWindows = ScopedBackend<Windows>;

// The first visible top-level window, in enumeration order, whose title (lower-cased by Unicode
// rules) contains the marker (lower-cased the same way). An empty marker gives none at once.
// Searches are serialised process-wide.
std::optional<WindowHandle> find_window_by_title_marker(std::string_view marker);

}  // namespace mewlark::platform
