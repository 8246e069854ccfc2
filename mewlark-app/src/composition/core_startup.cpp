#include "mewlark/app/core_startup.h"

#include <algorithm>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/hook_integrations.h"
#include "mewlark/app/legacy_migration.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/ipc/stale_sockets.h"

namespace mewlark {

namespace {
constexpr const char* kTarget = "mewlark_app_lib";
}  // namespace

std::expected<void, std::string> start_application_logging(std::string_view version) {
  if (auto installed = log::install_application_logging(); !installed) return installed;
  MK_INFO(kTarget, "Mewlark v0.1 scaffold starting", log::text("version", version),
          log::display("log_dir", logs_dir()), log::boolean("debug_mode", debug_mode_enabled()));
  log_refused_data_folders(kTarget);
  return {};
}

std::shared_ptr<AppState> open_app_state() {
  LocalStore store = prepare_local_store();
  return make_app_state(std::move(store.always_allow_tools), std::move(store.storage));
}

void run_runtime_threads(asio::io_context& runtime) {
  // Keeps the runtime's threads running when no task is queued; never released.
  [[maybe_unused]] auto* work = new auto(asio::make_work_guard(runtime));
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) std::thread([&runtime] { runtime.run(); }).detach();
}

void push_settings_and_repair_hooks(const AppServices& services) {
  if (auto snapshot = load_all_settings(services.state->storage)) emit_settings_snapshot(services.app->events, *snapshot);
  const agents::HookContext context = agents::HookContext::native();
  agents::refresh_all_hook_commands(context);
  agents::repair_codex_hook_trust_on_startup(context);
}

std::string serve_pipe_and_start_tasks(const AppServices& services, std::function<void()> on_bound) {
  const std::string nonce = new_nonce();
  if (auto written = ipc::write_session_nonce(nonce)) {
    MK_INFO(kTarget, "wrote per-launch session nonce", log::display("path", *written));
  } else {
    MK_ERROR(kTarget, "failed to write session nonce; helpers will not be able to connect",
             log::display("error", written.error()));
  }
  std::string pipe_name = pipe_name_for(nonce);
  ipc::remove_stale_pipe_sockets(pipe_name);
  serve_hook_pipe(services, pipe_name, std::move(on_bound));
  // The WezTerm switch sync and start-up record (a switched-on integration is probed on the
  // runtime: the probe runs WezTerm's command line, which must not hold up the UI thread), the
  // usage task, then the four discovery scanners.
  start_background_tasks(services);
  return pipe_name;
}

}  // namespace mewlark
