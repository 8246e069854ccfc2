/*
 * Linux backend for console key input that writes nothing: an attempt is answered at once with
 * AttachFailed, the system's text for EOPNOTSUPP and a zero.
 */
#include <cerrno>

#include "mewlark/base/fs.h"
#include "mewlark/platform/console_input_linux.h"

namespace mewlark::platform {

ConsoleInputAttempt LinuxConsoleInput::write_key_records(Pid, std::span<const ConsoleKeyRecord>) {
  return {ConsoleInputAttempt::Outcome::AttachFailed, os_error_text(EOPNOTSUPP), 0};
}

}  // namespace mewlark::platform

namespace mewlark {
platform::ConsoleInput& DefaultBackend<platform::ConsoleInput>::instance() {
  static platform::LinuxConsoleInput backend;
  return backend;
}
}  // namespace mewlark
