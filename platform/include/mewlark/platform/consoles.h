#pragma once
// The console (terminal) this process runs in. On Linux that is the controlling terminal
// /dev/tty: its title is set with an OSC 0 sequence, and its title and window are read through
// $WINDOWID and X11 when a display is reachable. Console input injection is not offered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mewlark/base/backend.h"
#include "mewlark/platform/windows.h"

namespace mewlark::platform {

// One write to the console output device, which is opened anew for every write.
struct ConsoleWrite {
  bool opened = false;  // the device could be opened
  bool ok = false;      // the write call reported success
  size_t written = 0;   // units written (bytes, or UTF-16 units for write_console_text)
};

class Consoles {
 public:
  virtual ~Consoles() = default;
  // The console's title, untrimmed; nullopt when there is no console or it cannot be read.
  virtual std::optional<std::string> console_title() = 0;
  // Sets the console's title; false when there is no console to set it on.
  virtual bool set_console_title(std::string_view title) = 0;
  // The console's top-level window.
  virtual std::optional<WindowHandle> console_window() = 0;
  // Writes the UTF-8 bytes to the console output device with one write call.
  virtual ConsoleWrite write_output(std::string_view bytes) = 0;
  // Writes the text through the console's text interface with one call; `written` counts the
  // UTF-16 units of the text that were written. Nullopt when the console has no interface besides
  // its output device (a Unix terminal): a second write would only repeat the first.
  virtual std::optional<ConsoleWrite> write_console_text(std::string_view text) = 0;
};

// Outcome of write_terminal_device.
enum class TerminalDeviceWrite {
  Written,      // the whole of it was written, or its rest follows (see below)
  NotTerminal,  // the path could not be opened, or is not a terminal; nothing was written
  Busy,         // the terminal takes no output now (stopped with Ctrl+S, or its reader is not reading); nothing was written
  Failed,       // the write failed otherwise
};

// Writes the bytes (one control sequence, say) to the terminal device at `path`, whole or not at
// all, and never waits for the terminal's reader: a terminal that takes no output gives Busy at
// once. The kernel writes to a terminal only what its buffer has room for, so a terminal whose
// reader has fallen behind may take a part: its rest then follows as soon as the terminal takes
// output again (a short moment in the caller, then a thread of its own that holds the terminal
// until it has taken the rest or has gone), and every later write of this program to that
// terminal goes behind it, so the terminal is never left inside the sequence. `written`, when
// given, receives the number of bytes written before the call returned.
TerminalDeviceWrite write_terminal_device(const std::string& path, std::string_view bytes, size_t* written = nullptr);

// For a program about to end (the hook relay, whose agent waits for it): what terminals did not
// take yet of what it wrote (the rest of a sequence, a title that follows) goes to a small process
// of its own, which leaves the program's session and holds nothing of it but those terminals,
// writes to each as soon as it takes output again and ends once all went or have gone, or after
// `limit`. The program ends at once; without anything left to write no process is started.
// A terminal has one such process at most, whichever program started it: while one waits for a
// terminal, a later program leaves what it has for that terminal in `spool_folder` (the newest
// replacing an older one not yet written: a newer title is all that counts) and the waiting
// process writes it after its own; without a folder it is dropped.
void hand_over_terminal_writes(std::chrono::milliseconds limit = std::chrono::minutes(10),
                               const std::string& spool_folder = {});

// A terminal device kept open from its opening on: every later write reaches that same terminal,
// or fails once it has gone, even when its path names another terminal by then (a closed
// pseudo-terminal's number is given to the next one opened).
class HeldTerminalDevice {
 public:
  // Opens the terminal at `path` for writing; nullptr when it cannot be opened or is no terminal.
  static std::unique_ptr<HeldTerminalDevice> open(const std::string& path);
  ~HeldTerminalDevice();
  HeldTerminalDevice(const HeldTerminalDevice&) = delete;
  HeldTerminalDevice& operator=(const HeldTerminalDevice&) = delete;
  // As write_terminal_device, to the held terminal.
  TerminalDeviceWrite write(std::string_view bytes, size_t* written = nullptr);
  // As `write`, but what a terminal that takes no output now (stopped, or its reader behind) does
  // not take is not dropped: it follows as soon as the terminal takes output again, as a rest does,
  // unless the terminal goes first. Never waits. For what undoes an earlier write (the title put
  // back), which must reach the terminal whenever that write did; Busy never comes back.
  TerminalDeviceWrite write_or_follow(std::string_view bytes);

 private:
  HeldTerminalDevice(int fd, uint64_t device) : fd_(fd), device_(device) {}
  int fd_;
  uint64_t device_;  // the terminal's device number
};

// UTF-16 code units of a UTF-8 text (invalid bytes count as one unit each).
size_t utf16_units(std::string_view utf8);

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::Consoles> {
  static platform::Consoles& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline Consoles& consoles() { return Backend<Consoles>::get(); }
using ScopedConsoles = ScopedBackend<Consoles>;
}  // namespace mewlark::platform
