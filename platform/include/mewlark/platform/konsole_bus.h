#pragma once
// Konsole's D-Bus interface: the tabs ("sessions") and windows of one Konsole process, reached on
// the session bus under the name Konsole gives every tab's shell in KONSOLE_DBUS_SERVICE (its
// unique connection name, ":1.42"; or a well-known name, which is resolved to its owner once).
// Each tab is /Sessions/N (org.kde.konsole.Session), each window's tab list /Windows/N
// (org.kde.konsole.Window), and each top-level window /konsole/MainWindow_M.
//
// The Linux backend talks GDBus on a private connection per instance and checks, before any call,
// that the name belongs to a process of our own user and to the expected Konsole process; the
// fake serves scripted windows and tabs and records every call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

// A top-level Konsole window (/konsole/MainWindow_M): its title is the current tab's title.
struct KonsoleMainWindow {
  std::string object;  // "MainWindow_1"
  std::string title;
  bool active = false;                // Qt's isActiveWindow
  std::optional<int64_t> x11_window;  // winId, on X11 only (0 or absent elsewhere)
};

// One Konsole process, reached on the bus.
class KonsoleInstance {
 public:
  virtual ~KonsoleInstance() = default;
  // The N of every /Windows/N.
  virtual std::expected<std::vector<int>, std::string> windows() = 0;
  // The tabs of a window, in tab order.
  virtual std::expected<std::vector<int>, std::string> session_list(int window) = 0;
  virtual std::expected<int, std::string> current_session(int window) = 0;
  virtual std::expected<void, std::string> set_current_session(int window, int session) = 0;
  // The program Konsole started in the tab (its shell); 0 once it has ended while the tab stays.
  virtual std::expected<Pid, std::string> process_id(int session) = 0;
  // Types into that tab only, whichever tab is shown.
  virtual std::expected<void, std::string> send_text(int session, std::string_view text) = 0;
  // The tab's displayed title (the one its window shows while the tab is current).
  virtual std::expected<std::string, std::string> title(int session) = 0;
  virtual std::expected<void, std::string> set_title(int session, std::string_view title) = 0;
  // Every top-level window of the process.
  virtual std::expected<std::vector<KonsoleMainWindow>, std::string> main_windows() = 0;
};

// Why Konsole could not be reached.
struct KonsoleBusError {
  std::string text;
  // No bus, or nobody owns the name: Konsole may run without D-Bus or on another bus. A name
  // owned by some other process is not this.
  bool unreachable = false;
};

class KonsoleBus {
 public:
  virtual ~KonsoleBus() = default;
  // Reaches the Konsole process `konsole_pid` under `service`. Refused when the bus cannot be
  // reached, nobody owns the name, or its owner is not that process of our own user.
  virtual std::expected<std::unique_ptr<KonsoleInstance>, KonsoleBusError> connect(const std::string& service,
                                                                                  Pid konsole_pid) = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::KonsoleBus> {
  static platform::KonsoleBus& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline KonsoleBus& konsole_bus() { return Backend<KonsoleBus>::get(); }
using ScopedKonsoleBus = ScopedBackend<KonsoleBus>;
}  // namespace mewlark::platform
