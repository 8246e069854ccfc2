// mewlark-harness: the application without its windows. It starts exactly as the desktop program
// does, less the windows, the tray and the updater (same log records, store with its migration
// and setting rewrites, composition, nonce file, pipe and background tasks), and stands in for
// the pages with a recorder: every event the application sends to a page and every command result
// is printed as one JSON line on standard output, through the application's own change feed
// (whole states coalesced over 50 ms, a window first given the whole state and then only its
// changes, nothing to a hidden window). Lines read on standard input, one JSON object each:
//   {"window":"main","command":"list_sessions","args":{}}      a command from that window
//   {"window":"settings","shown":false}                          the window is hidden (true: shown)
//   {"window":"main","listen":"mewlark:sessions"}                the window's page starts listening
// Output lines:
//   {"ready":true,"pipe":"\\.\pipe\mewlark-<user>-<nonce>"}     once the pipe is served
//   {"ok":<result>}  or  {"err":"<text>"}                          one per input line
//   {"event":"mewlark:sessions","windows":["main","settings"],"payload":<JSON>}
// An input line may carry "id"; its result line then repeats it. Log records go to standard
// error and to the application's log file. The harness ends at the end of its input.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/change_feed.h"
#include "mewlark/app/composition.h"
#include "mewlark/app/core_startup.h"
#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/base/version.h"
#include "recording_sound_sink.h"

namespace mewlark {
namespace {

constexpr std::string_view kLogTarget = "mewlark_harness";

// One writer for standard output, so lines from the pipe tasks and the commands never mix.
class LinePrinter {
 public:
  void print(const Json& line) {
    const std::string text = to_json_compact(line) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The windows, recorded: their pages are lines on standard output, their main loop one thread of
// the harness. Both windows are shown until an input line hides one.
class RecordedWindows final : public ChangeFeed::Loop, public AttentionSurface {
 public:
  explicit RecordedWindows(LinePrinter& out) : out_(out), thread_([this] { loop_.run(); }) {}
  ~RecordedWindows() override {
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  void post(std::function<void()> work) override { asio::post(loop_, std::move(work)); }
  uint64_t after(unsigned delay_ms, std::function<void()> work) override {
    auto timer = std::make_shared<asio::steady_timer>(loop_, std::chrono::milliseconds(delay_ms));
    std::lock_guard lock(mutex_);
    const uint64_t id = ++next_timer_;
    timers_[id] = timer;
    timer->async_wait([this, id, timer, work = std::move(work)](const std::error_code& error) {
      {
        std::lock_guard lock(mutex_);
        timers_.erase(id);
      }
      if (!error) work();
    });
    return id;
  }
  void cancel(uint64_t timer) override {
    std::lock_guard lock(mutex_);
    if (auto it = timers_.find(timer); it != timers_.end()) it->second->cancel();
  }
  std::vector<StateChannels::Window> windows() override { return windows_; }
  void deliver(const std::vector<std::string>& labels, std::string_view event, std::string_view payload) override {
    auto value = parse_json(payload);
    if (!value) {
      MK_WARN(kLogTarget, "event payload is not JSON", log::text("event", event));
      return;
    }
    out_.print(Json{{"event", event}, {"windows", labels}, {"payload", std::move(*value)}});
  }
  // Loop thread.
  bool set_shown(std::string_view label, bool shown) {
    for (auto& window : windows_) {
      if (window.label != label) continue;
      window.visible = shown;
      return true;
    }
    return false;
  }
  // The bar is "shown" at once.
  void show_main_without_activation(AttentionOutcome done) override { done({}); }

 private:
  LinePrinter& out_;
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::vector<StateChannels::Window> windows_{{std::string(kMainWindow), true}, {std::string(kSettingsWindow), true}};
  std::mutex mutex_;  // guards the timers
  std::map<uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
  uint64_t next_timer_ = 0;
  std::thread thread_;  // last: runs the loop above
};

class PrintingResponder final : public CommandResponder {
 public:
  PrintingResponder(LinePrinter& out, Json id) : out_(out), id_(std::move(id)) {}
  void resolve(const Json& value) override { answer(Json{{"ok", value}}); }
  void reject(std::string error) override { answer(Json{{"err", std::move(error)}}); }

 private:
  void answer(Json line) {
    if (!id_.is_null()) line["id"] = id_;
    out_.print(line);
  }
  LinePrinter& out_;
  Json id_;
};

// A window shown or hidden, or its page starting to listen to an event; answered once done on the
// windows' loop, so the next input line comes after it.
void control_window(RecordedWindows& windows, ChangeFeed& feed, const std::string& label, const Json& line,
                    const std::shared_ptr<PrintingResponder>& responder) {
  const Json* shown = json_member(line, "shown");
  const std::string* event = json_text(line, "listen");
  if ((shown && !shown->is_boolean()) || (!shown && !event)) {
    responder->reject("\"shown\" takes true or false, \"listen\" an event name");
    return;
  }
  windows.post([&windows, &feed, label, show = shown ? std::optional<bool>(shown->get<bool>()) : std::nullopt,
                event = event ? std::optional<std::string>(*event) : std::nullopt, responder] {
    if (show) {
      if (!windows.set_shown(label, *show)) return responder->reject(fmt::format("no window labelled '{}'", label));
      if (*show) feed.window_shown();
    }
    if (event) feed.listening(label, *event);
    responder->resolve(nullptr);
  });
}

int run() {
  // The product version as the page's ping reports it, without its "v".
  const std::string version(kProductVersion);
  if (auto started = start_application_logging(version); !started) {
    std::fprintf(stderr, "mewlark-harness: %s\n", started.error().c_str());
    return 1;
  }
  auto state = open_app_state();

  LinePrinter out;
  RecordedWindows windows(out);
  ChangeFeed feed(windows);
  auto app = std::make_shared<AppHandle>(AppHandle{feed, windows});
  asio::io_context& runtime = *new asio::io_context;  // like the app's, never torn down
  const AppServices services = compose_app(
      {.app = app, .state = state, .runtime = &runtime, .sounds = std::make_shared<RecordingSoundSink>(), .version = version});
  run_runtime_threads(runtime);

  push_settings_and_repair_hooks(services);
  const std::string pipe_name = serve_pipe_and_start_tasks(services);
  // Ready once the socket the helpers connect to is there.
  if (auto socket = platform::pipe_socket_path(pipe_name)) {
    for (int i = 0; i < 500 && !std::filesystem::exists(*socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.print(Json{{"ready", true}, {"pipe", pipe_name}});
  CommandTable& table = *services.commands;

  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = parse_json(line);
    if (!call || !call->is_object()) {
      out.print(Json{{"err", "input line is not a JSON object"}});
      continue;
    }
    const Json id = call->value("id", Json());
    auto responder = std::make_shared<PrintingResponder>(out, id);
    const std::string* window = json_text(*call, "window");
    if (window && (json_member(*call, "shown") || json_member(*call, "listen"))) {
      control_window(windows, feed, *window, *call, responder);
      continue;
    }
    const std::string* command = json_text(*call, "command");
    if (!window || !command) {
      responder->reject("a command line needs the texts \"window\" and \"command\"");
      continue;
    }
    const Json args = call->contains("args") ? (*call)["args"] : Json::object();
    if (!table.handle(*window, *command, args, responder)) responder->reject(fmt::format("command {} not found", *command));
  }

  // Let commands already started finish and their events go out, then stop serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + ChangeFeed::kCoalesceMs));
  std::error_code ec;
  std::filesystem::remove(session_nonce_path(), ec);
  (void)platform::remove_served_pipe_sockets();
  log::flush();
  std::fflush(stdout);
  // The runtime's threads (scanners, pipe) are still running: end without static destructors.
  ::_exit(0);
}

}  // namespace
}  // namespace mewlark

int main() { return mewlark::run(); }
