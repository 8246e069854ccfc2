/*
 * Starts a program detached from the caller and turns a failed start into one text: the system's
 * wording when an OS error number is known, otherwise the launcher's own message.
 */
#include "mewlark/app/diagnostics/programs.h"

#include <cerrno>

#include "mewlark/base/fs.h"
#include "mewlark/platform/child_process.h"

namespace mewlark::programs {

std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args) {
  platform::ChildSpec spec{.program = std::string(program), .args = args};
  auto started = platform::child_process().start_detached(spec);
  if (!started) {
    const int error = started.error().os_error;
    return std::unexpected(error != 0 ? os_error_text(error) : started.error().message);
  }
  return {};
}

}  // namespace mewlark::programs
