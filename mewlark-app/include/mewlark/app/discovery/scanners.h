#pragma once
// Starting the four discovery scanners on the application's asynchronous runtime. Each runs
// detached for the life of the process: a first wait, then a pass, a pause, a pass, ...; the
// pause follows each pass (a slow pass delays the next one), and a pass that fails is logged and
// followed by the next. No lock is held while waiting.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mewlark/app/discovery/scanner_services.h"

namespace asio {
class io_context;
}

namespace mewlark {
class EventEmitter;
struct AppState;
}  // namespace mewlark

namespace mewlark::discovery {

struct ScannerTiming {
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds codex_pause{250};
  std::chrono::milliseconds pause{5000};
};

// Spawns, in this order, the Codex session, Claude live, Aider and Claude transcript scanners,
// then the expiry pass of idle cards without a session id.
// `emitter` must outlive the runtime. The host calls this once from setup, after the usage task.
void start_discovery_scanners(std::shared_ptr<AppState> state, EventEmitter& emitter, asio::io_context& io,
                              ScannerServices services, ScannerTiming timing = {});
// The same with this machine's services.
void start_discovery_scanners(std::shared_ptr<AppState> state, EventEmitter& emitter, asio::io_context& io);

// Runs `pass` after `first_wait`, then again `pause` after the end of each pass, for ever. A pass
// that throws is logged ("background pass failed", with `name` as the task) and the next one runs.
void spawn_scanner_loop(asio::io_context& io, std::string name, std::function<void()> pass,
                        std::chrono::milliseconds first_wait, std::chrono::milliseconds pause);

}  // namespace mewlark::discovery
