#pragma once
// Child programs: short-lived ones (wezterm, wt, code) whose standard output is read while they
// run and which are stopped at a time limit; an agent run in the foreground of our terminal and
// waited for; and programs started and left to run (xdg-open). A bare program name is looked up
// on the PATH of our environment; the child inherits the environment as `Env` gives it (the
// process environment with our own overrides, such as a PATH extended at run time) plus the
// variables asked for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mewlark/base/backend.h"

namespace mewlark::platform {

struct ChildSpec {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> set_env;  // added to (or replacing in) the inherited environment
  bool capture_stdout = false;  // false: standard output on the null device (input always is)
  bool capture_stderr = false;  // false: standard error on the null device
  // The child runs in the foreground of our terminal: it shares our standard input, output and
  // error and our process group (so it reads the terminal and gets the user's Ctrl+C), and we
  // ignore SIGINT and SIGQUIT while it runs, so that a Ctrl+C meant for it does not end us before
  // we learn how it ended. The capture flags do not apply.
  bool foreground = false;
  std::string arg0 = {};  // argv[0] as the child sees it; empty: the program as found
};

struct ChildError {
  enum class Kind : uint8_t { NotFound, SpawnFailed, TimedOut, Io };
  Kind kind = Kind::Io;
  std::string message;
  int os_error = 0;  // the system's error number behind the failure; 0 when there is none
};

struct ChildResult {
  uint32_t exit_code = 0;   // a child ended by a signal gives 128 + the signal
  std::string stdout_bytes;  // empty unless captured
  std::string stderr_bytes;  // empty unless captured
};

struct ChildLimits {
  // nullopt: wait until the child ends.
  std::optional<std::chrono::milliseconds> time_limit;
  std::chrono::milliseconds poll = std::chrono::milliseconds(25);
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Runs the child to its end. At the time limit the child (and anything it started in its
  // process group) is killed and reaped, and the run fails with `TimedOut`.
  virtual std::expected<ChildResult, ChildError> run(const ChildSpec& spec, const ChildLimits& limits) = 0;
  // Starts the child and does not wait for it: it runs in a session of its own (no terminal,
  // every signal at its default and none blocked) with its standard streams on the null device,
  // and is reaped in the background when it ends. The capture and foreground flags do not apply.
  virtual std::expected<void, ChildError> start_detached(const ChildSpec& spec) = 0;
};

// The full path of a bare program name on PATH (executable regular files only; empty PATH
// entries are skipped); a name holding a '/' is returned as it is.
std::optional<std::string> find_program(const std::string& program);

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::ChildProcess> {
  static platform::ChildProcess& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline ChildProcess& child_process() { return Backend<ChildProcess>::get(); }
using ScopedChildProcess = ScopedBackend<ChildProcess>;
}  // namespace mewlark::platform
