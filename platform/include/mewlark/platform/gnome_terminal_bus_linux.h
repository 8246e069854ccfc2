#pragma once
// GNOME Terminal's server over GDBus: its session-bus name, and its accessibility tree on the
// AT-SPI bus.

#include <expected>
#include <memory>
#include <string>

#include "mewlark/platform/gnome_terminal_bus.h"

namespace mewlark::platform {

// The session bus of the environment (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), and
// the accessibility bus it names.
class LinuxGnomeTerminalBus final : public GnomeTerminalBus {
 public:
  std::expected<std::unique_ptr<GnomeTerminalServer>, GnomeTerminalBusError> connect(const std::string& service,
                                                                                   Pid server_pid) override;
};

}  // namespace mewlark::platform
