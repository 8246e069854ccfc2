#pragma once
// Starting an outside program without waiting for it (xdg-open for the log folder and web links),
// through the platform's ChildProcess facility.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mewlark::programs {

// Starts the program (a bare name is looked up on the PATH of the environment backend) in a
// session of its own with all three standard streams on /dev/null, and does not wait for it.
// Error: the system's text when it cannot be started.
std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args);

}  // namespace mewlark::programs
