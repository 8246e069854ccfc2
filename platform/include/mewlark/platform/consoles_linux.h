#pragma once
// The controlling terminal /dev/tty, and its window through $WINDOWID and X11.

#include <optional>
#include <string_view>

#include "mewlark/platform/consoles.h"

namespace mewlark::platform {

class LinuxConsoles final : public Consoles {
 public:
  std::optional<std::string> console_title() override;
  bool set_console_title(std::string_view title) override;
  std::optional<WindowHandle> console_window() override;
  // Never waits: a terminal that takes no output now (stopped with Ctrl+S, or nobody reads it)
  // gets what fits, or nothing.
  ConsoleWrite write_output(std::string_view bytes) override;
  std::optional<ConsoleWrite> write_console_text(std::string_view) override { return std::nullopt; }
};

}  // namespace mewlark::platform
