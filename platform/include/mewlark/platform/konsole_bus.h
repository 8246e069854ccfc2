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
#include <functional>
#include <map>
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
  // The tab's foreground process group (its leader's pid): the shell at its prompt, or the
  // program it runs.
  virtual std::expected<Pid, std::string> foreground_process_id(int session) = 0;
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

// The session bus of the environment (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
class LinuxKonsoleBus final : public KonsoleBus {
 public:
  std::expected<std::unique_ptr<KonsoleInstance>, KonsoleBusError> connect(const std::string& service,
                                                                      Pid konsole_pid) override;
};

// Scripted Konsole processes. Calls are appended to `calls` as "<service> <method> <args>"
// ("s setCurrentSession 1 2", "s sendText 3 1", "s setTitle 3 ...", reads too). A tab's shell
// that ends with `exits_on_exit` (typing "exit\n" while it is in front) leaves every list, and
// its window goes when it held nothing else, as Konsole does.
class FakeKonsoleBus final : public KonsoleBus {
 public:
  struct Session {
    Pid process = 0;     // 0: the tab's program ended and the tab stays ("crashed")
    Pid foreground = 0;  // 0: the shell itself
    std::string title;
    std::string typed;  // everything sent to the tab
    bool exits_on_exit = true;
  };
  struct Window {
    std::vector<int> sessions;
    int current = 0;
    std::string main_window;  // "MainWindow_1"
    std::optional<int64_t> x11_window;
    bool ignores_set_current = false;  // setCurrentSession succeeds but changes nothing
  };
  struct Instance {
    Pid owner = 0;
    bool other_user = false;
    std::map<int, Window> windows;
    std::map<int, Session> sessions;
  };
  // By service name; a service not listed is unreachable.
  std::map<std::string, Instance> instances;
  std::vector<std::string> calls;
  // Every call fails with this text when set (the bus dropped, Konsole stopped answering).
  std::optional<std::string> broken;
  // Called once a tab's shell has exited and its tab and window have gone (as above).
  std::function<void(const std::string& service, int session)> on_shell_exit;

  std::expected<std::unique_ptr<KonsoleInstance>, KonsoleBusError> connect(const std::string& service,
                                                                      Pid konsole_pid) override;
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
