#pragma once
// Konsole's bus interface over GDBus.

#include <expected>
#include <memory>
#include <string>

#include "mewlark/platform/konsole_bus.h"

namespace mewlark::platform {

// The session bus of the environment (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
class LinuxKonsoleBus final : public KonsoleBus {
 public:
  std::expected<std::unique_ptr<KonsoleInstance>, KonsoleBusError> connect(const std::string& service,
                                                                      Pid konsole_pid) override;
};

}  // namespace mewlark::platform
