#include "mewlark/host/app.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <gtk/gtk.h>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/hook_documents.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/composition.h"
#include "mewlark/app/core_startup.h"
#include "mewlark/app/updates/update_service.h"
#include "mewlark/app/updates/updater.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/version.h"
#include "mewlark/ipc/instance.h"
#include "mewlark/ipc/server.h"
#include "mewlark/host/crash_restart.h"
#include "mewlark/host/display_backend.h"
#include "mewlark/host/exit.h"
#include "mewlark/platform/instance_lock.h"
#include "webview_handles.h"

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

void setup_app(Shell& shell, const AppServices& services, std::function<void(std::expected<void, std::string>)> done) {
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
  if (GtkWindow* bar = WebViewHandles::window(shell.host, kBarLabel)) {
    repair_bar_window(shell, bar, "setup");
    shell.host.on_window_event(kBarLabel, [&shell](WindowEvent event) { on_main_window_event(shell, event); });
    start_native_hover_probe(shell);
    // The window takes the size it keeps before the page draws into it.
    if (auto sized = resize_bar_window(shell, bar, collapsed_bar_size(*shell.state), "setup"); !sized) {
      MK_WARN(kTarget, "failed to size floating bar window", log::display("error", sized.error()));
    }
    place_bar_at_top(shell, bar);
    gtk_widget_show(GTK_WIDGET(bar));
    // The map request leaves now, not when the loop next waits: the window manager maps the bar
    // while the steps below run.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(bar)));
  }

  // The other steps, in their order, at the loop's next turn: between the two the loop handles
  // the bar's map and draws its first frame.
  WebViewHost::post([&shell, &services, done = std::move(done)] {
    // The runtime's threads: nothing before the bar shows waits for them (the hover probe runs on
    // this loop, and an asynchronous command the page sends meanwhile waits in the runtime's
    // queue), so starting them is not on the way to the bar's first frame. The pipe server and
    // the background tasks below start after them.
    run_runtime_threads(*services.runtime);

    // 3-4. Settings snapshot, our hook entries brought up to date, Codex hook trust repair.
    push_settings_and_repair_hooks(services);

    // 5. Tray.
    if (auto tray = build_tray(shell); !tray) {
      done(std::move(tray));
      return;
    }

    // 6-10. Nonce, pipe name, pipe server, then the background tasks. Set-up is complete once the
    // server has tried its first bind (its record comes first, and a helper started afterwards
    // finds the socket); the UI thread does not wait for that, it is told.
    serve_pipe_and_start_tasks(services, [done] {
      WebViewHost::post([done] {
        MK_INFO(kTarget, "application set-up complete");
        done({});
      });
    });
  });
}

int run(RunOptions options) {
  // Before any thread starts: what a run of this process that crashed told this one.
  const std::optional<CrashNote> crashed = take_crash_note();
  if (auto started = start_application_logging(kProductVersion); !started) fatal(started.error());
  route_glib_logging_into_pipeline();
  if (crashed) {
    MK_WARN(kTarget, "started again after a crash", log::text("signal", crash_signal_name(crashed->signal)),
            log::number("restarts_in_a_row", crashed->in_a_row));
  }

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
  if (crashed) {
    // A run that keeps crashing as it starts does not spin: each restart in a row waits longer.
    const auto wait = CrashRestartPolicy::wait_before_start(crashed->in_a_row);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
  // From here on a crash (a library that ends the process, such as WebKit's launcher when a web
  // process dies as it starts) runs the application again in this process.
  restart_on_crash(crashed);

  // The store opens (and migrates) on a thread of its own while the application context is built
  // and the display and the web engine start, none of which reads it: that time is not on the way
  // to the bar's first frame.
  std::future<std::shared_ptr<AppState>> opening = std::async(std::launch::async, &open_app_state);

  std::optional<AppContext> built = build_context_on_large_stack();
  if (!built) {
    opening.wait();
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

  if (!init_gtk_display()) {
    opening.wait();
    fatal("failed to build the application: cannot open the display: Mewlark needs an X11 display (on a Wayland "
          "session, XWayland, or a compositor with the layer-shell protocol)");
  }
  if (crashed) {
    if (const unsigned ended = end_inherited_children()) {
      MK_INFO(kTarget, "ended the web processes the crashed run left", log::number("count", ended));
    }
  }
  static WebViewHost& host = *new WebViewHost(context, app_data_dir() / "webview");
  const std::shared_ptr<AppState> state = opening.get();
  static Shell& shell = *new Shell(host, state);
  static HostAttention& attention = *new HostAttention(shell);
  static asio::io_context& runtime = *new asio::io_context;
  shell.app = std::make_shared<AppHandle>(AppHandle{host.events(), attention});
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
  // Until the bar's page has loaded no page can show a request; the first load gets a longer grace
  // than a page that went down.
  shell.app->page->page_down(PagePresence::kStartGrace);
  host.on_page_state(kBarLabel,
                     [](bool up, std::chrono::milliseconds gone_for) { on_bar_page_state(shell, up, gone_for); });

  static RunOptions& run_options = *new RunOptions(std::move(options));
  WebViewHost::post([] {
    setup_app(shell, services, [](std::expected<void, std::string> ready) {
      if (!ready) fatal(fmt::format("application set-up failed: {}", ready.error()));
      if (run_options.after_setup) run_options.after_setup(shell);
    });
  });
  install_exit_signal_handlers(state);
  install_display_lost_handler(state);
  gtk_main();
  return 0;
}

}  // namespace mewlark::host
