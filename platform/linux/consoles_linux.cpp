#include "mewlark/platform/consoles_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdint>
#include <string>

#include "mewlark/base/env.h"
#include "x11_display.h"

namespace mewlark::platform {
namespace {

// The terminal emulator's window as it announces itself in WINDOWID.
std::optional<uint64_t> windowid() {
  auto value = env_nonempty("WINDOWID");
  if (!value) return std::nullopt;
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), id);
  if (ec != std::errc() || ptr != value->data() + value->size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string> LinuxConsoles::console_title() {
  auto id = windowid();
  if (!id) return std::nullopt;
  return x11::window_title(*id);
}

bool LinuxConsoles::set_console_title(std::string_view title) {
  std::string seq = "\x1b]0;";
  seq.append(title).push_back('\x07');
  // A title is worth no wait: a stopped terminal must not hold the agent's hook.
  return write_terminal_device("/dev/tty", seq) == TerminalDeviceWrite::Written;
}

std::optional<WindowHandle> LinuxConsoles::console_window() {
  auto id = windowid();
  if (!id) return std::nullopt;
  if (!x11::window_exists(*id)) return std::nullopt;
  return static_cast<WindowHandle>(*id);
}

ConsoleWrite LinuxConsoles::write_output(std::string_view bytes) {
  // Never a blocking write: a terminal whose output is stopped (Ctrl+S) or that nobody reads would
  // hold the relay, and with it the agent, for as long as it stays so.
  ConsoleWrite w;
  const TerminalDeviceWrite outcome = write_terminal_device("/dev/tty", bytes, &w.written);
  w.opened = outcome != TerminalDeviceWrite::NotTerminal;
  w.ok = outcome == TerminalDeviceWrite::Written || w.written > 0;
  return w;
}

std::unique_ptr<HeldTerminalDevice> HeldTerminalDevice::open(const std::string& path) {
  // Opening without O_NONBLOCK could already wait (a serial line without carrier).
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  if (!::isatty(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HeldTerminalDevice>(new HeldTerminalDevice(fd));
}

HeldTerminalDevice::~HeldTerminalDevice() { ::close(fd_); }

TerminalDeviceWrite HeldTerminalDevice::write(std::string_view bytes, size_t* written) {
  if (written) *written = 0;
  constexpr int kRestWaitMs = 10;
  constexpr int kRestWaits = 5;
  TerminalDeviceWrite outcome = TerminalDeviceWrite::Written;
  size_t done = 0;
  int waits = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (done == 0 || waits >= kRestWaits) {
        outcome = TerminalDeviceWrite::Busy;
        break;
      }
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, kRestWaitMs);
      ++waits;
      continue;
    }
    outcome = TerminalDeviceWrite::Failed;
    break;
  }
  if (written) *written = done;
  return outcome;
}

TerminalDeviceWrite write_terminal_device(const std::string& path, std::string_view bytes, size_t* written) {
  if (written) *written = 0;
  auto device = HeldTerminalDevice::open(path);
  if (!device) return TerminalDeviceWrite::NotTerminal;
  return device->write(bytes, written);
}

size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > utf8.size()) len = 1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace mewlark::platform

namespace mewlark {
platform::Consoles& DefaultBackend<platform::Consoles>::instance() {
  static platform::LinuxConsoles backend;
  return backend;
}
}  // namespace mewlark
