#pragma once
// GNOME Terminal's server for tests: scripted servers, windows and tabs.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mewlark/platform/gnome_terminal_bus.h"

namespace mewlark::platform {

// Scripted GNOME Terminal servers, described as the server describes itself: a window's title is
// its shown tab's, and a window of one tab shows no tab titles. Calls are appended to `calls` as "<service> <method> <args>"
// ("s connect 40", "s hasScreen /org/...", "s windows", "s showTab 0 1").
class FakeGnomeTerminalBus final : public GnomeTerminalBus {
 public:
  struct Tab {
    std::string screen;  // its GNOME_TERMINAL_SCREEN
    // Its title now (a test's simulated pane), else `fixed_title`.
    std::function<std::string()> title;
    std::string fixed_title;
  };
  struct Window {
    std::vector<Tab> tabs;
    size_t shown = 0;
    bool ignores_show = false;  // the tab is selected in name only: it stays as it was
  };
  struct Server {
    Pid owner = 0;
    bool other_user = false;
    bool no_accessibility = false;  // the server offers no accessibility tree
    std::vector<Window> windows;
  };
  // By service name; a service not listed is unreachable.
  std::map<std::string, Server> servers;
  std::vector<std::string> calls;
  // Every call fails with this text when set (the bus dropped, the server stopped answering).
  std::optional<std::string> broken;
  // Called after a tab was shown (a test's window list follows it).
  std::function<void(const std::string& service, size_t window, size_t tab)> on_show;

  std::expected<std::unique_ptr<GnomeTerminalServer>, GnomeTerminalBusError> connect(const std::string& service,
                                                                                   Pid server_pid) override;
};

}  // namespace mewlark::platform
