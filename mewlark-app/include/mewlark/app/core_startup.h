#pragma once
// The application's start-up less its windows, step by step in the order the desktop program
// runs it. The headless harness runs the same steps, so what a test drives through it is what a
// user runs: the same log records, the same store (migrated, with its setting rewrites), the same
// composition, the same pipe.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mewlark/app/app_state.h"
#include "mewlark/app/composition.h"

namespace asio {
class io_context;
}

namespace mewlark {

// The application's log (the daily file and standard error) and its first record.
std::expected<void, std::string> start_application_logging(std::string_view version);

// The legacy data copy, the store with its schema, the one-time setting rewrites and the
// always-allow tools (INFO "SQLite store opened"), then the shared state; without a store when it
// cannot be opened.
std::shared_ptr<AppState> open_app_state();

// Runs the runtime on a pool of threads (the hardware threads, at least two) until the process
// ends; a runtime without queued work keeps its threads.
void run_runtime_threads(asio::io_context& runtime);

// Set-up's steps before the tray: the settings pushed to the pages, then our hook entries brought
// up to date where an earlier version wrote them, then the Codex hook trust repaired when it
// needs it (each logging its own outcome).
void push_settings_and_repair_hooks(const AppServices& services);

// Set-up's steps after the tray: a new per-launch nonce written to its file, the pipe named from
// it, the stale sockets of earlier runs removed and the pipe served; then the background tasks
// (start_background_tasks). Returns the pipe's name. `on_bound` is handed to serve_hook_pipe: with
// it nothing waits for the bind.
std::string serve_pipe_and_start_tasks(const AppServices& services, std::function<void()> on_bound = {});

}  // namespace mewlark
