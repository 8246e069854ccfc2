#pragma once
// How the application ends on purpose: the tray's Quit, the page's quit_app, and the
// termination signals (SIGTERM, SIGINT, SIGHUP) all go through one shutdown routine, so that no
// helper is left waiting on a socket that is about to die and no file of this launch is left
// behind where it should not be.

#include <memory>

namespace mewlark {
struct AppState;
}

namespace mewlark::host {

enum class ExitCause {
  TrayQuit,     // "Quit" in the tray menu
  QuitCommand,  // the page's quit_app: the nonce file stays in place
  Signal,       // SIGTERM, SIGINT or SIGHUP: ends like the tray's Quit
  DisplayLost,  // the X server went away: ends like the tray's Quit, with exit code 1
};

// Logs the cause, answers every pending permission request and question "no decision" (and
// waits, briefly, for those replies to be written), removes the pipe's socket file and, except
// for quit_app, the nonce file, then ends the process with exit code 0 (1 for a lost display).
// Runs on the main thread, except for a lost display noticed there inside Xlib.
// `signal_number` names the signal for ExitCause::Signal.
[[noreturn]] void shut_down_application(AppState& state, ExitCause cause, int signal_number = 0);

// Routes SIGTERM, SIGINT and SIGHUP to shut_down_application through the GTK main loop (the
// signal itself only wakes the loop; the work runs on the main thread).
void install_exit_signal_handlers(std::shared_ptr<AppState> state);

// Routes the loss of the X server, or of the Wayland compositor GTK runs on, to
// shut_down_application. Call after GTK has opened its display.
void install_display_lost_handler(std::shared_ptr<AppState> state);

}  // namespace mewlark::host
