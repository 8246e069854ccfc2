#pragma once
// Konsole's bus for tests: scripted processes, windows and tabs.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/konsole_bus.h"

namespace mewlark::platform {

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
