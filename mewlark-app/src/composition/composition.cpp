#include "mewlark/app/composition.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "mewlark/app/diagnostics/diagnostics_commands.h"
#include "mewlark/app/discovery/scanners.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/app/settings.h"
#include "mewlark/app/updates/update_commands.h"
#include "mewlark/app/updates/update_service.h"
#include "mewlark/ipc/server.h"
#include "mewlark/terminal/wezterm.h"

namespace mewlark {

namespace {
// How long set-up waits for the pipe server's first bind: it is a socket() and a bind(), but the
// UI thread never waits on another thread without a bound.
constexpr std::chrono::seconds kFirstBindWait{2};
}  // namespace

std::function<void(int64_t ms, std::function<void()> resume)> runtime_wait(asio::io_context& runtime) {
  return [&runtime](int64_t ms, std::function<void()> resume) {
    auto timer = std::make_shared<asio::steady_timer>(runtime, std::chrono::milliseconds(std::max<int64_t>(ms, 0)));
    // The timer lives until its handler ran; the handler runs on one of the runtime's threads.
    timer->async_wait([timer, resume = std::move(resume)](const std::error_code&) { resume(); });
  };
}

AppServices compose_app(CompositionInputs inputs) {
  asio::io_context& runtime = *inputs.runtime;
  AppServices services;
  services.app = inputs.app;
  services.state = inputs.state;
  services.runtime = inputs.runtime;
  services.spawn = [&runtime](std::function<void()> task) { asio::post(runtime, std::move(task)); };
  const std::shared_ptr<Storage> store = inputs.state->storage;

  services.core = CoreCommandContext{inputs.app, inputs.state, inputs.sounds,
                                     [store] { discovery::sync_wezterm_integration_state(store); },
                                     apply_claude_title_setting};
  services.integrations = AppCommandContext{inputs.app, inputs.state, agents::IdeBridgeServices{}};
  services.terminal = app_terminal_services(inputs.app, inputs.state);
  services.terminal.wait = runtime_wait(runtime);
  services.scanners = discovery::default_scanner_services(store);
  // The usage endpoint is the Claude host, fixed here: the user's token goes nowhere else.
  services.usage = usage::usage_sources(usage::ClaudeUsageEndpoint{});
  // The update service reports through the host's events; the handle keeps them alive.
  services.updates = updates::UpdateService::create(std::shared_ptr<EventEmitter>(inputs.app, &inputs.app->events),
                                                    store, {.installed_version = inputs.version,
                                                            .spawn = services.spawn});

  services.commands = std::make_shared<CommandTable>(services.spawn);
  CommandTable& table = *services.commands;
  register_core_commands(table, services.core);
  register_integration_commands(table, services.integrations);
  register_terminal_commands(table, services.terminal);
  updates::register_update_commands(table, services.updates);
  diagnostics::register_diagnostics_commands(table, store, inputs.version);
  return services;
}

void serve_hook_pipe(const AppServices& services, std::string pipe_name, std::function<void()> on_first_attempt) {
  // Like the runtime, the loop and its thread live until the process ends and are never torn down
  // by exit handlers. A request waiting for the user suspends there without holding the thread.
  auto& loop = *new asio::io_context(1);
  const bool waits = !on_first_attempt;
  std::shared_ptr<std::promise<void>> bound;
  std::future<void> attempted;
  if (waits) {
    // The caller goes on once the socket is bound (or binding failed and is retried): its next
    // records follow the server's, and a helper started after it finds the socket.
    bound = std::make_shared<std::promise<void>>();
    attempted = bound->get_future();
    on_first_attempt = [bound] { bound->set_value(); };
  }
  asio::co_spawn(loop,
                 ipc::run_pipe_server(std::move(pipe_name), make_hook_handler(services.app, services.state),
                                      {.one_thread = true, .on_first_attempt = std::move(on_first_attempt)}),
                 asio::detached);
  std::thread([&loop] { loop.run(); }).detach();
  if (waits) attempted.wait_for(kFirstBindWait);
}

void start_background_tasks(const AppServices& services) {
  asio::io_context& runtime = *services.runtime;
  discovery::sync_wezterm_integration_state(services.state->storage);
  if (read_bool_setting(services.state->storage, "integrations.wezterm_enabled", false)) {
    // The probe runs WezTerm's command line (up to two children of 1.2 s each).
    asio::post(runtime, [] { terminal::log_wezterm_startup_status(true); });
  } else {
    terminal::log_wezterm_startup_status(false);
  }
  // Like the runtime it completes into, the task lives until the process ends.
  static auto* const usage_task =
      new usage::UsageTask(usage::start_usage_task(services.app->events, runtime, usage::UsageTiming{}, services.usage));
  (void)usage_task;
  discovery::start_discovery_scanners(services.state, services.app->events, runtime, services.scanners);
}

}  // namespace mewlark
