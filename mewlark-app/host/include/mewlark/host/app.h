#pragma once
// The desktop application's entry: start-up in its fixed order, the context built on a thread
// with an 8 MiB stack, the GTK main loop; and the one-time set-up the loop runs once ready.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mewlark/host/shell.h"

namespace mewlark {
struct AppServices;
}

namespace mewlark::host {

struct RunOptions {
  // Page files served instead of the embedded front end (automated runs serve the stand-in page
  // so that only the driver changes the bar).
  std::optional<std::span<const EmbeddedAsset>> assets;
  std::vector<PageScriptHashes> script_hashes;
  // Called on the main thread after set-up succeeded (automated runs attach their driver here).
  std::function<void(Shell&)> after_setup;
};

// Runs the application; returns only when start-up fails (the process exit code).
int run(RunOptions options = {});

// The set-up step: bar placement and repair, settings snapshot, tray, nonce and pipe server,
// background tasks, over the services the composition bound. Runs on the main thread over more
// than one turn of its loop and never waits there; `done` is called on the main thread with the
// outcome, which is a failure only when the tray cannot be built.
void setup_app(Shell& shell, const AppServices& services, std::function<void(std::expected<void, std::string>)> done);

// The context built on its own thread with an 8 MiB stack; nullopt when building failed.
// A thread that cannot be created is a fatal error (the process stops).
std::optional<AppContext> build_context_on_large_stack();

}  // namespace mewlark::host
