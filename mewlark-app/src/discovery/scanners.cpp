/*
 * Runs the background passes that look for agent sessions, each as its own endless coroutine on
 * the given io_context. start_discovery_scanners builds one scanner object per source and hands
 * spawn_scanner_loop a lambda that holds it; scanner_loop then alternates a pass with a timer
 * wait. The loops share the application state and the emitter. Scanners that need services get
 * them from the caller or, in the short overload, from defaults built on the state's storage.
 */
#include "mewlark/app/discovery/scanners.h"

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mewlark/app/app_state.h"
#include "mewlark/app/background_pass.h"
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/app/discovery/claude_live.h"
#include "mewlark/app/discovery/claude_transcripts.h"
#include "mewlark/app/discovery/codex_scanner.h"
#include "mewlark/app/discovery/aider.h"
#include "mewlark/app/sessions/idle_expiry.h"

namespace mewlark::discovery {

namespace {

// The name and the pass are taken by value, so they live in the coroutine frame after the spawning
// call has returned. The pause is armed once run_background_pass returns, not on a fixed clock
// tick.
asio::awaitable<void> scanner_loop(std::string name, std::function<void()> pass,
                                   std::chrono::milliseconds first_wait, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(first_wait);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    run_background_pass(kLogTarget, name, pass);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// No handle to the loop is returned, so a caller cannot stop a single one; it goes on for as long
// as io drives it.
void spawn_scanner_loop(asio::io_context& io, std::string name, std::function<void()> pass,
                        std::chrono::milliseconds first_wait, std::chrono::milliseconds pause) {
  asio::co_spawn(io, scanner_loop(std::move(name), std::move(pass), first_wait, pause), asio::detached);
}

// The idle expiry loop keeps a plain reference to emitter, so emitter must outlive the loops.
void start_discovery_scanners(std::shared_ptr<AppState> state, EventEmitter& emitter, asio::io_context& io,
                              ScannerServices services, ScannerTiming timing) {
  // Each scanner is owned by its loop; a pass runs on one pool thread at a time.
  auto codex = std::make_shared<CodexSessionScanner>(state, emitter, services);
  spawn_scanner_loop(io, "codex sessions", [codex] { codex->run_pass(); }, timing.first_wait, timing.codex_pause);
  auto claude_live = std::make_shared<ClaudeLiveScanner>(state, emitter, services);
  spawn_scanner_loop(io, "claude live", [claude_live] { claude_live->run_pass(); }, timing.first_wait, timing.pause);
  auto aider = std::make_shared<AiderLiveScanner>(state, emitter, services);
  spawn_scanner_loop(io, "aider live", [aider] { aider->run_pass(); }, timing.first_wait, timing.pause);
  auto transcripts = std::make_shared<ClaudeTranscriptScanner>(state, emitter);
  spawn_scanner_loop(io, "claude transcripts", [transcripts] { transcripts->run_pass(); }, timing.first_wait, timing.pause);
  // Cards of events without a session id have no process or file to watch: they go when idle.
  spawn_scanner_loop(io, "idle expiry", [state, &emitter] { run_anonymous_expiry_pass(*state, emitter); }, timing.first_wait,
                     timing.pause);
}

void start_discovery_scanners(std::shared_ptr<AppState> state, EventEmitter& emitter, asio::io_context& io) {
  // Storage has to be read here, before state is moved away in the next call.
  auto services = default_scanner_services(state->storage);
  start_discovery_scanners(std::move(state), emitter, io, std::move(services));
}

}  // namespace mewlark::discovery
