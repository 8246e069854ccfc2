#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mewlark/platform/process_signals.h"

namespace mewlark::platform {

namespace {

int signal_number(Signal signal) { return signal == Signal::HangUp ? SIGHUP : SIGTERM; }

}  // namespace

bool LinuxProcessSignals::to_process(Pid pid, Signal signal) {
  if (pid <= 1) return false;
  // A pidfd names the process that runs now and never a later one with the same pid.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    const long sent = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), signal_number(signal), nullptr, 0);
    ::close(static_cast<int>(fd));
    return sent == 0;
  }
  return ::kill(static_cast<pid_t>(pid), signal_number(signal)) == 0;
}

bool LinuxProcessSignals::to_group(Pid group, Signal signal) {
  if (group <= 1) return false;
  return ::kill(-static_cast<pid_t>(group), signal_number(signal)) == 0;
}

}  // namespace mewlark::platform

namespace mewlark {
platform::ProcessSignals& DefaultBackend<platform::ProcessSignals>::instance() {
  static platform::LinuxProcessSignals backend;
  return backend;
}
}  // namespace mewlark
