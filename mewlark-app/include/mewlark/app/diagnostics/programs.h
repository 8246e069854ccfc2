#pragma once
// Starting outside programs (xdg-open, uname, tar) without a shell: the program is looked up on
// the PATH of the process environment backend, so tests can stand scripts in for it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mewlark::programs {

// A name with a '/' is taken as it is; otherwise the first executable regular file of that
// name in a PATH entry (empty entries skipped).
std::optional<std::filesystem::path> find_program(std::string_view name);

struct RunOutput {
  int exit_code = -1;  // -1 when the program was ended by a signal
  bool timed_out = false;
  std::string out;  // standard output, at most the cap given
  std::string err;  // standard error, at most the cap given
};

// Runs the program with standard input on /dev/null and both outputs captured, waits for it
// (killing it after `limit`). Error: the system's text when it cannot be started.
std::expected<RunOutput, std::string> run_captured(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit,
                                                   size_t output_cap = 1 << 20);

// Starts the program with all three standard streams on /dev/null and does not wait for it
// (a background thread reaps it). Error: the system's text when it cannot be started.
std::expected<void, std::string> spawn_detached(std::string_view program,
                                                const std::vector<std::string>& args);

}  // namespace mewlark::programs
