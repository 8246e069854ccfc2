#pragma once
// The one place where the application's real services are bound: the command contexts, the
// scanner services, the focus routes, the answer and dismiss services, the usage sources, the
// update service and every command of the page that does not need a window. The desktop program
// and the headless harness both build their core here, so what a test drives through the
// harness is what a user runs. A service left unset or at a placeholder here is a defect.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/commands/integration_commands.h"
#include "mewlark/app/discovery/scanner_services.h"
#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/app/usage/usage_task.h"

namespace asio {
class io_context;
}

namespace mewlark {

namespace updates {
class UpdateService;
}

struct CompositionInputs {
  // What the core needs of the host: the page's events and the bar's attention panel.
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  // The multi-threaded runtime of the asynchronous commands and the background tasks (the pipe
  // has a loop of its own); it must outlive everything built here.
  asio::io_context* runtime = nullptr;
  std::shared_ptr<SoundSink> sounds;
  std::string version;  // the installed version (diagnostics report, update checks)
};

struct AppServices {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  asio::io_context* runtime = nullptr;
  TaskSpawner spawn;  // posts to the runtime
  CoreCommandContext core;
  AppCommandContext integrations;
  TerminalCommandServices terminal;
  discovery::ScannerServices scanners;
  usage::UsageSources usage;
  std::shared_ptr<updates::UpdateService> updates;
  // Every command except the window commands, which the desktop host adds.
  std::shared_ptr<CommandTable> commands;
};

AppServices compose_app(CompositionInputs inputs);

// The settle wait of the answer command: a timer on the runtime resumes it, no thread waits.
std::function<void(int64_t ms, std::function<void()> resume)> runtime_wait(asio::io_context& runtime);

// Serves the hook pipe under `pipe_name` on a loop of its own, on one thread, for the life of the
// process: every connection and request line stays on that thread (no hand-over between threads
// per line), and work queued on the runtime never holds up a helper.
// With `on_first_attempt`, that is called on the pipe's thread once the socket is bound (or binding
// failed and is retried) and the call returns at once; without it, the call waits for that moment
// (at most 2 s).
void serve_hook_pipe(const AppServices& services, std::string pipe_name, std::function<void()> on_first_attempt = {});

// The background start of set-up, in its order: the WezTerm switch sync, the start-up record of
// the integration (a switched-on integration is probed on the runtime, never on the calling
// thread, which is the UI thread in the desktop program), the usage task, then the Codex,
// Claude live, Aider and Claude transcript scanners.
void start_background_tasks(const AppServices& services);

// Sends GLib's log records (GTK, WebKit, GIO) into the log pipeline under the target "gtk", with
// the log domain as the field `domain`. Once per process, before GTK starts; later calls do
// nothing.
void route_glib_logging_into_pipeline();

// Called with the domain and text of every GLib record routed above, before it is logged, on the
// thread that logged it (none: no observer). For a library that logs what it is about to do and
// then does it without a hook of its own (GDK's Wayland backend ends the process when its
// compositor goes).
void observe_glib_records(void (*observer)(std::string_view domain, std::string_view message));

}  // namespace mewlark
