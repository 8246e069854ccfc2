#pragma once
// The application outlives a crash of its own. A library can still end the process where we have
// no say: WebKitGTK's process launcher ends it with a GLib error ("readPIDFromPeer: Unexpected
// short read from PID socket") when a web process dies before it has told the launcher its pid,
// which a page killed as it starts does. So on a crash signal the process runs its own program
// again, in place (execve from the signal handler, with everything it needs prepared beforehand):
//  - the pid stays, so the single-instance lock, the desktop and whoever watches the process still
//    find the application;
//  - every descriptor is closed on the exec, so each waiting relay sees its connection end at once
//    and gets its fallback, as when the application quits, and the crashed run's windows, tray and
//    socket go with it;
//  - the new run logs the crash, ends the web processes the crashed run left to it and reaps them,
//    and starts as any start does (a new nonce and pipe, the bar, the tray).
// A run that crashes soon after its start again and again waits a little longer each time before
// it starts, and after kMostInARow such crashes in a row the crash is let through (the default
// action of the signal, a core where the system keeps them): a program that cannot start must not
// spin. The termination signals (SIGTERM, SIGINT, SIGHUP) are not crashes: they end the
// application as before (exit.h).

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace mewlark::host {

struct CrashRestartPolicy {
  // A run that crashes sooner than this after its start crashed at once.
  static constexpr std::chrono::seconds kQuick{20};
  // Restarts after runs that crashed at once, in a row, beyond which the crash is let through.
  static constexpr unsigned kMostInARow = 30;

  // The restarts in a row after a run that `in_a_row` restarts in a row had brought crashed
  // after `ran_for`; 0: let the crash through.
  static constexpr unsigned after_crash(unsigned in_a_row, std::chrono::milliseconds ran_for) {
    const unsigned next = ran_for < kQuick ? in_a_row + 1 : 1;
    return next > kMostInARow ? 0 : next;
  }
  // How long a run that `in_a_row` restarts in a row brought waits before it starts: nothing
  // after a single crash, then a quarter of a second more each time, up to one second: a start
  // takes seconds of its own on a loaded machine, and the bar is to be back within five whatever
  // came before, yet a loop of crashes costs the machine little.
  static constexpr std::chrono::milliseconds wait_before_start(unsigned in_a_row) {
    return std::chrono::milliseconds(250 * std::min(in_a_row > 1 ? in_a_row - 1 : 0u, 4u));
  }
};

// What the crashed run told the run it started.
struct CrashNote {
  int signal = 0;
  unsigned in_a_row = 0;  // restarts in a row, this one included
};

// The note a crashed run left for this one, removed from the environment, and the signal mask
// cleared (the program runs again with the mask of the thread that crashed). Call first thing in
// the process, before any thread starts.
std::optional<CrashNote> take_crash_note();

// From here on a crash runs this program again in this process, as described above. `note` is
// what take_crash_note returned. Call once, early, before the web engine starts.
void restart_on_crash(const std::optional<CrashNote>& note);

// The application is ending on purpose: from here on a crash ends the process (a fault on the way
// out must not bring back an application the user quit). Safe from any thread.
void stop_restarting_on_crash();

// The children a crashed run left to this one: its web processes are ended, and every one is
// reaped when it ends. Returns how many web processes were ended. Call on the main thread.
unsigned end_inherited_children();

// "SIGSEGV" for SIGSEGV, and so on for the crash signals; "signal <n>" for any other.
std::string crash_signal_name(int number);

}  // namespace mewlark::host
