#pragma once
// GNOME Terminal's server on the session bus. GNOME Terminal gives the programs of each tab
// GNOME_TERMINAL_SERVICE (the server's unique name on the bus, ":1.42") and GNOME_TERMINAL_SCREEN
// (the tab's object there, /org/gnome/Terminal/screen/<uuid>). The server's own interfaces say
// which tabs exist but neither which window holds a tab nor which tab a window shows: those it
// tells, and lets be changed, through its accessibility tree (the AT-SPI bus that GNOME's screen
// readers use), where each window lists its tabs in order with their titles and which one is
// selected.
//
// The Linux backend talks GDBus on private connections per instance and checks, before any call,
// that the name and the accessible application belong to the expected GNOME Terminal server of
// our own user; the fake serves scripted windows and tabs and records every call.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

struct GnomeTerminalTab {
  std::string title;      // as its tab shows it
  bool selected = false;  // the tab its window shows
};

// A window of the server, with its tabs in their order.
struct GnomeTerminalWindow {
  std::string title;
  std::vector<GnomeTerminalTab> tabs;
};

// One GNOME Terminal server, reached.
class GnomeTerminalServer {
 public:
  virtual ~GnomeTerminalServer() = default;
  // The tab named by a GNOME_TERMINAL_SCREEN path is open in this server now.
  virtual std::expected<bool, std::string> has_screen(std::string_view screen_path) = 0;
  // Every window of the server and its tabs.
  virtual std::expected<std::vector<GnomeTerminalWindow>, std::string> windows() = 0;
  // Makes a tab of the latest `windows()` listing the one its window shows.
  virtual std::expected<void, std::string> show_tab(size_t window, size_t tab) = 0;
};

// Why GNOME Terminal could not be reached.
struct GnomeTerminalBusError {
  std::string text;
  // No bus, nobody owns the name, or the server offers no accessibility tree: GNOME Terminal may
  // run on another bus or with assistive technologies switched off. A name owned by some other
  // process is not this.
  bool unreachable = false;
};

class GnomeTerminalBus {
 public:
  virtual ~GnomeTerminalBus() = default;
  // Reaches the GNOME Terminal server `server_pid` under `service`. Refused when the bus cannot be
  // reached, nobody owns the name, or its owner is not that process of our own user.
  virtual std::expected<std::unique_ptr<GnomeTerminalServer>, GnomeTerminalBusError> connect(const std::string& service,
                                                                                           Pid server_pid) = 0;
};

// A GNOME_TERMINAL_SCREEN value as GNOME Terminal writes it: "/org/gnome/Terminal/screen/" and
// one D-Bus path element (its uuid, '-' written as '_').
inline bool is_gnome_terminal_screen_path(std::string_view path) {
  constexpr std::string_view prefix = "/org/gnome/Terminal/screen/";
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 64) return false;
  for (char c : path.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::GnomeTerminalBus> {
  static platform::GnomeTerminalBus& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline GnomeTerminalBus& gnome_terminal_bus() { return Backend<GnomeTerminalBus>::get(); }
using ScopedGnomeTerminalBus = ScopedBackend<GnomeTerminalBus>;
}  // namespace mewlark::platform
