#include "mewlark/host/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include <glib-unix.h>

#include "mewlark/app/app_state.h"
#include "mewlark/app/composition.h"
#include "mewlark/app/dispatch/round_trips.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/host/crash_restart.h"
#include "mewlark/host/webview_host.h"
#include "mewlark/ipc/server.h"
#include "mewlark/platform/pipe.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>

// Last: its macros (None, Status, ...) would clash with names above.
#include <X11/Xlib.h>

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib";
// Long enough for the "no decision" replies to be written to helpers that are still reading; a
// helper whose reply is not out by then sees the closed socket, which it takes as "no decision"
// all the same.
constexpr std::chrono::milliseconds kReplyGrace{2000};

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "unknown";
  }
}

struct SignalRoute {
  std::shared_ptr<AppState> state;
  int number;
};

gboolean on_exit_signal(gpointer data) {
  const auto* route = static_cast<const SignalRoute*>(data);
  shut_down_application(*route->state, ExitCause::Signal, route->number);
}

// Ends the process with the code, once what exit handlers would do is done. The runtime's threads
// (scanners, pipe connections) are still running: static destructors must not run under them (a
// scanner calling into a destroyed process table aborts the exit). So the process ends without
// them, with the pipe's socket removed and the log and standard streams flushed.
[[noreturn]] void end_process(int code) {
  (void)platform::remove_served_pipe_sockets();
  log::flush();
  // Not fflush(nullptr): it would wait for the lock of a stream another thread is reading.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void remove_nonce_file() {
  // Nothing to do, and nothing to report, when it is already gone or cannot be removed.
  std::error_code ec;
  const std::filesystem::path nonce = session_nonce_path();
  if (std::filesystem::exists(std::filesystem::symlink_status(nonce, ec))) std::filesystem::remove(nonce, ec);
}

}  // namespace

void shut_down_application(AppState& state, ExitCause cause, int signal_number) {
  stop_restarting_on_crash();
  switch (cause) {
    case ExitCause::TrayQuit:
      MK_INFO(kTarget, "Quit requested via tray menu");
      break;
    case ExitCause::Signal:
      MK_INFO(kTarget, "termination signal received; shutting down", log::text("signal", signal_name(signal_number)));
      break;
    case ExitCause::QuitCommand:
      break;
    case ExitCause::DisplayLost:
      MK_WARN(kTarget, "display connection lost; shutting down");
      break;
  }

  const PendingAnswered answered = answer_pending_requests_no_decision(state);
  const bool delivered = ipc::wait_for_requests_settled(kReplyGrace);
  if (answered.permissions + answered.questions > 0) {
    MK_INFO(kTarget, "pending requests answered without decision", log::number("permissions", answered.permissions),
            log::number("questions", answered.questions), log::boolean("delivered", delivered));
  }

  for (const auto& path : platform::remove_served_pipe_sockets()) {
    MK_DEBUG(kTarget, "removed pipe socket", log::display("path", path));
  }
  if (cause != ExitCause::QuitCommand) remove_nonce_file();

  // Flushes the log and ends the process.
  end_process(cause == ExitCause::DisplayLost ? 1 : 0);
}

namespace {

// How long a thread that lost the display waits for the main thread to shut the application down
// before it ends the process itself (the main thread may be stuck in the dead connection too).
constexpr std::chrono::seconds kDisplayLostGrace{10};

AppState* g_display_lost_state = nullptr;

[[noreturn]] void on_display_lost() {
  AppState& state = *g_display_lost_state;
  // The main thread owns the windows and every shutdown step; Xlib calls this from within the
  // failed call, which on the main thread is as good a place as any to end.
  if (g_main_context_is_owner(g_main_context_default())) shut_down_application(state, ExitCause::DisplayLost);
  WebViewHost::post([&state] { shut_down_application(state, ExitCause::DisplayLost); });
  std::this_thread::sleep_for(kDisplayLostGrace);
  MK_ERROR(kTarget, "display connection lost and the main thread did not shut down; ending now");
  end_process(1);
}

std::atomic<bool> g_display_lost_once{false};

// Xlib calls this when one of its connections breaks (the toolkit's, or the pointer watch's) and
// ends the process with exit() when it returns; the handler ends it through the application's own
// shutdown instead, so nothing runs exit handlers under the threads that are still working. Only
// the first caller gets through; a second thread that loses its connection meanwhile waits here
// for the process to end. (Our own window calls go over a connection of their own, which reports
// a lost server as no display.)
int on_display_io_error(Display*) {
  if (!g_display_lost_once.exchange(true)) on_display_lost();
  for (;;) ::pause();
}

}  // namespace

void install_display_lost_handler(std::shared_ptr<AppState> state) {
  // Kept for the life of the process: the handler may run at any moment until it ends.
  static auto* kept = new std::shared_ptr<AppState>(std::move(state));
  g_display_lost_state = kept->get();
  XSetIOErrorHandler(&on_display_io_error);
  // On the Wayland route GDK ends the process at once (_exit) when the compositor's connection
  // breaks: the pending requests would go without their "no decision". A watch of the connection,
  // ahead of GDK's own events, shuts the application down first; where GDK meets the break first
  // (writing to it), the message it logs just before it ends the process does.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
    observe_glib_records([](std::string_view domain, std::string_view message) {
      if (domain != "Gdk") return;
      for (std::string_view lost : {"Error flushing display", "Error reading events from display",
                                    "Lost connection to Wayland compositor", "dispatching to Wayland display"}) {
        if (message.find(lost) == std::string_view::npos) continue;
        if (!g_display_lost_once.exchange(true)) on_display_lost();
        // Logged again by the shutdown itself (on the main thread, which runs it): it goes on.
        if (g_main_context_is_owner(g_main_context_default())) return;
        for (;;) ::pause();
      }
    });
    const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
    g_unix_fd_add_full(G_PRIORITY_HIGH, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                       [](int, GIOCondition, gpointer) -> gboolean {
                         if (!g_display_lost_once.exchange(true)) on_display_lost();
                         return G_SOURCE_REMOVE;
                       },
                       nullptr, nullptr);
  }
}

void install_exit_signal_handlers(std::shared_ptr<AppState> state) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    // The routes live as long as the process (the sources are never removed).
    g_unix_signal_add(number, &on_exit_signal, new SignalRoute{state, number});
  }
}

}  // namespace mewlark::host
