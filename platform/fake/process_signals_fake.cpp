/*
 * Sends no real signal: each request is logged as text, then passed to the callback if one is set,
 * and reported as delivered.
 */
#include <string>

#include "mewlark/platform/process_signals.h"

namespace mewlark::platform {

namespace {

// HangUp to group 42 gives "hup group 42"; another signal to process 42 gives "term 42".
std::string call_text(Pid target, bool group, Signal signal) {
  return std::string(signal == Signal::HangUp ? "hup " : "term ") + (group ? "group " : "") + std::to_string(target);
}

}  // namespace

bool FakeProcessSignals::to_process(Pid pid, Signal signal) {
  calls.push_back(call_text(pid, false, signal));
  if (on_signal) on_signal(pid, false, signal);
  return true;
}

bool FakeProcessSignals::to_group(Pid group, Signal signal) {
  calls.push_back(call_text(group, true, signal));
  if (on_signal) on_signal(group, true, signal);
  return true;
}

}  // namespace mewlark::platform
