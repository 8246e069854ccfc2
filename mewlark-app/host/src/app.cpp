#include "mewlark/host/app.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtk/gtk.h>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/hook_documents.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/composition.h"
#include "mewlark/app/legacy_migration.h"
#include "mewlark/app/updates/update_service.h"
#include "mewlark/app/updates/updater.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/instance.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/ipc/server.h"
#include "mewlark/ipc/stale_sockets.h"
#include "mewlark/host/exit.h"
#include "mewlark/platform/instance_lock.h"

namespace mewlark::host {

namespace {

constexpr const char* kTarget = "mewlark_app_lib";
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "mewlark-app: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(1);
}

struct ContextJob {
  std::optional<AppContext> context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_app_context();
  } catch (...) {
    job->context.reset();  // building ended abnormally
  }
  return nullptr;
}

// Sound effects are played by the page on this platform; the native side has nothing to play.
class NoSounds final : public SoundSink {
 public:
  void play(std::string_view, const std::vector<Tone>&) override {}
};

void write_nonce(const std::string& nonce) {
  if (auto written = ipc::write_session_nonce(nonce)) {
    MK_INFO(kTarget, "wrote per-launch session nonce", log::display("path", *written));
  } else {
    MK_ERROR(kTarget, "failed to write session nonce; helpers will not be able to connect",
             log::display("error", written.error()));
  }
}

void place_bar(Shell& shell, GtkWindow* bar) {
  std::optional<uint64_t> index;
  if (shell.state->storage) {
    if (auto stored = shell.state->storage->get_setting("display.monitor_index"); stored && *stored) {
      index = parse_monitor_index(**stored);
    }
  }
  if (index) {
    if (move_bar_to_monitor(shell, bar, *index)) return;
    MK_WARN(kTarget, "persisted monitor index unavailable; using current monitor", log::number("index", *index));
  }
  if (auto centred = center_bar_top(bar); !centred) {
    MK_WARN(kTarget, "failed to position floating bar at top-centre", log::display("error", centred.error()));
  }
}

// How long a later start keeps trying to reach the running application: long enough for one
// that is itself still starting to serve its pipe.
constexpr std::chrono::seconds kHandOverWait{20};
constexpr std::chrono::milliseconds kHandOverRetry{100};
constexpr std::chrono::milliseconds kShowBarReplyLimit{2000};

// What a start does about an application that is already running.
struct InstanceOutcome {
  enum class Kind { Run, HandedOver, Unreachable, NoLock } kind = Kind::Run;
  std::optional<platform::InstanceLock> lock;  // held for the life of the process when running
  std::string error;  // Unreachable: why the running one did not answer; NoLock: why there is no lock
};

// One application per user. A second one would rewrite the nonce file, so hooks would go to it
// while the first still showed its bar. The lock tells a later start apart even while the first
// is still starting (before its pipe is served); the pipe then carries the request for the bar.
// Without the lock no start can tell whether another runs, so none starts.
InstanceOutcome claim_single_instance() {
  const std::filesystem::path path = ipc::instance_lock_path();
  if (auto made = create_private_directories(path.parent_path(), app_data_dir()); !made) {
    return {.kind = InstanceOutcome::Kind::NoLock,
            .lock = {},
            .error = fmt::format("cannot create {}: {}", path.parent_path().string(), made.error())};
  }
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  std::string last_error;
  for (;;) {
    auto taken = platform::try_lock_instance(path);
    if (!taken) {
      return {.kind = InstanceOutcome::Kind::NoLock,
              .lock = {},
              .error = fmt::format("cannot lock {}: {}", path.string(), taken.error())};
    }
    if (*taken) return {.kind = InstanceOutcome::Kind::Run, .lock = std::move(*taken), .error = {}};
    auto shown = ipc::ask_running_app_to_show_bar(kShowBarReplyLimit);
    if (shown) return {.kind = InstanceOutcome::Kind::HandedOver, .lock = {}, .error = {}};
    last_error = shown.error().text;
    if (std::chrono::steady_clock::now() >= deadline) {
      return {.kind = InstanceOutcome::Kind::Unreachable, .lock = {}, .error = std::move(last_error)};
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

}  // namespace

std::optional<AppContext> build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, &build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("failed to start the thread that builds the application context");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

std::expected<void, std::string> setup_app(Shell& shell, const AppServices& services) {
  // 1. Updater registration with the context's update settings.
  if (shell.updates) {
    // The tree above the program's bin/ folder, which the updater replaces only when it is ours.
    updates::UpdaterConfig config = updates::installed_updater_config(
        shell.host.context().updater.endpoints, shell.host.context().updater.public_key, shell.host.context().version);
    if (auto registered = shell.updates->register_updater(std::move(config))) {
      MK_INFO(kTarget, "updater plugin registered");
    } else {
      MK_WARN(kTarget, "updater plugin registration failed", log::display("error", registered.error()));
    }
  }

  // 2. The bar: repair, window events, hover probe, placement, show.
  if (GtkWindow* bar = shell.host.window(kBarLabel)) {
    repair_bar_window(shell, bar, "setup");
    shell.host.on_window_event(kBarLabel, [&shell](WindowEvent event) { on_main_window_event(shell, event); });
    start_native_hover_probe(shell);
    place_bar(shell, bar);
    gtk_widget_show(GTK_WIDGET(bar));
  }

  // 3. Settings snapshot.
  if (auto snapshot = load_all_settings(shell.state->storage)) emit_settings_snapshot(shell.host, *snapshot);

  // 4. Codex hook trust repair (logs its own outcome).
  agents::repair_codex_hook_trust_on_startup(agents::HookContext::native());

  // 5. Tray.
  if (auto tray = build_tray(shell); !tray) return tray;

  // 6-8. Nonce, pipe name, pipe server.
  const std::string nonce = new_nonce();
  write_nonce(nonce);
  std::string pipe_name = pipe_name_for(nonce);
  ipc::remove_stale_pipe_sockets(pipe_name);
  serve_hook_pipe(services, std::move(pipe_name));

  // 9-10. The WezTerm switch sync and start-up record (a switched-on integration is probed on
  // the runtime: the probe runs WezTerm's command line, which must not hold up this UI thread),
  // the usage task, then the four discovery scanners.
  start_background_tasks(services);

  MK_INFO(kTarget, "application set-up complete");
  return {};
}

int run(RunOptions options) {
  if (auto installed = log::install_application_logging(); !installed) fatal(installed.error());
  route_glib_logging_into_pipeline();
  MK_INFO(kTarget, "Mewlark v0.1 scaffold starting", log::text("version", kVersion),
          log::display("log_dir", logs_dir()), log::boolean("debug_mode", debug_mode_enabled()));

  // Before the store is opened and any window made: a later start leaves both to the running one.
  static InstanceOutcome& instance = *new InstanceOutcome(claim_single_instance());
  if (instance.kind == InstanceOutcome::Kind::HandedOver) {
    MK_INFO(kTarget, "Mewlark is already running; brought its bar up and exiting");
    log::flush();
    return 0;
  }
  if (instance.kind == InstanceOutcome::Kind::NoLock) {
    MK_ERROR(kTarget, "cannot take the single-instance lock; not starting", log::display("error", instance.error));
    log::flush();
    std::fprintf(stderr,
                 "mewlark-app: not starting: %s. Without this lock a second Mewlark could take over the hooks of "
                 "one already running; make the path a file this user can write, then start again.\n",
                 instance.error.c_str());
    return 1;
  }
  if (instance.kind == InstanceOutcome::Kind::Unreachable) {
    MK_ERROR(kTarget, "Mewlark is already running but does not answer; not starting a second one",
             log::display("error", instance.error));
    log::flush();
    std::fprintf(stderr, "mewlark-app: Mewlark is already running but does not answer (%s)\n",
                 instance.error.c_str());
    return 1;
  }

  LocalStore store = prepare_local_store();
  auto state = make_app_state(std::move(store.always_allow_tools), std::move(store.storage));

  std::optional<AppContext> built = build_context_on_large_stack();
  if (!built) {
    std::fputs("mewlark-app: building the application context failed\n", stderr);
    std::fflush(stderr);
    return 101;
  }
  if (options.assets) {
    built->assets = *options.assets;
    built->script_hashes = options.script_hashes;
  }
  // The context, the host and the runtime live until the process ends and are never destroyed:
  // exit handlers must not tear them down under the runtime's threads.
  static const AppContext& context = *new AppContext(std::move(*built));

  // The bar's placement, keep-above, shape and the terminal focus work through X11; on a
  // Wayland session GDK would pick its Wayland backend, so X11 (XWayland) is chosen explicitly.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("failed to build the application: cannot open the display: Mewlark needs an X11 display (on a Wayland "
          "session, XWayland)");
  }
  static WebViewHost& host = *new WebViewHost(context, app_data_dir() / "webview");
  static Shell& shell = *new Shell(host, state);
  static HostAttention& attention = *new HostAttention(shell);
  static asio::io_context& runtime = *new asio::io_context;
  shell.app = std::make_shared<AppHandle>(AppHandle{host, attention});
  static const AppServices& services = *new AppServices(compose_app({.app = shell.app,
                                                                      .state = state,
                                                                      .runtime = &runtime,
                                                                      .sounds = std::make_shared<NoSounds>(),
                                                                      .version = context.version}));
  shell.commands = services.commands;
  shell.updates = services.updates;
  register_window_commands(*shell.commands, shell);
  host.set_command_sink(std::make_shared<CommandTableSink>(shell.commands));
  host.create_configured_windows();

  // Keeps the runtime's threads running when no task is queued.
  [[maybe_unused]] static auto& work = *new auto(asio::make_work_guard(runtime));
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) std::thread([] { runtime.run(); }).detach();

  static RunOptions& run_options = *new RunOptions(std::move(options));
  WebViewHost::post([] {
    if (auto ready = setup_app(shell, services); !ready) {
      fatal(fmt::format("application set-up failed: {}", ready.error()));
    }
    if (run_options.after_setup) run_options.after_setup(shell);
  });
  install_exit_signal_handlers(state);
  install_display_lost_handler(state);
  gtk_main();
  return 0;
}

}  // namespace mewlark::host
