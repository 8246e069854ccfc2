// mewlark-harness: the application core without a display. It serves the application's pipe
// (nonce file, socket, dispatcher) exactly as the desktop program does, and stands in for the
// desktop host with a recorder: every event the core sends to the page and every command result
// is printed as one JSON line on standard output. Commands are read as JSON lines on standard
// input:
//   {"window":"main","command":"list_sessions","args":{}}
// Output lines:
//   {"ready":true,"pipe":"\\.\pipe\mewlark-<user>-<nonce>"}     once the pipe is served
//   {"ok":<result>}  or  {"err":"<text>"}                          one per command
//   {"event":"mewlark:sessions","windows":["main","settings"],"payload":<JSON>}
// A command line may carry "id"; its result line then repeats it. Log records go to standard
// error. The harness ends at the end of its input.
//
// The core is the application's own composition (every command but the window commands, and the
// background tasks of set-up: WezTerm start-up record, usage task, discovery scanners).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/commands/core_commands.h"
#include "mewlark/app/composition.h"
#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/storage/storage.h"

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

// The desktop host's part, recorded: events are printed, the bar is "shown" at once.
class RecorderHost final : public EventEmitter, public AttentionSurface {
 public:
  explicit RecorderHost(LinePrinter& out) : out_(out) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    return print(event, Json::array({kMainWindow, kSettingsWindow}), payload);
  }
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           std::string_view payload) override {
    return print(event, Json::array({window}), payload);
  }
  void show_main_without_activation(AttentionOutcome done) override { done({}); }

 private:
  std::expected<void, std::string> print(std::string_view event, Json windows, std::string_view payload) {
    auto value = parse_json(payload);
    if (!value) return std::unexpected(std::string("event payload is not JSON"));
    out_.print(Json{{"event", event}, {"windows", std::move(windows)}, {"payload", std::move(*value)}});
    return {};
  }
  LinePrinter& out_;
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

std::shared_ptr<AppState> open_state() {
  auto store = open_storage();
  if (!store) {
    MK_WARN(kLogTarget, "store unavailable; running without one", log::display("error", store.error().text()));
    return make_app_state({}, nullptr);
  }
  auto grants = load_always_allow_tools(**store);
  return make_app_state(grants.value_or(std::set<std::string>{}), *store);
}

int run() {
  log::PipelineConfig config;
  config.console_colour = false;
  (void)log::install(std::move(config));

  LinePrinter out;
  RecorderHost host(out);
  auto app = std::make_shared<AppHandle>(AppHandle{host, host});
  auto state = open_state();

  const std::string nonce = new_nonce();
  if (auto written = ipc::write_session_nonce(nonce); !written) {
    MK_ERROR(kLogTarget, "failed to write session nonce", log::display("error", written.error()));
    return 1;
  }
  const std::string pipe_name = pipe_name_for(nonce);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The product version as the page's ping reports it, without its "v".
  const AppServices services = compose_app({.app = app,
                                            .state = state,
                                            .runtime = &io,
                                            .sounds = std::make_shared<RecordingSoundSink>(),
                                            .version = std::string(kPingReply.substr(1))});
  serve_hook_pipe(services, pipe_name);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&io] { io.run(); });

  // Ready once the socket the helpers connect to is there.
  if (auto socket = platform::pipe_socket_path(pipe_name)) {
    for (int i = 0; i < 500 && !std::filesystem::exists(*socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  start_background_tasks(services);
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
    const std::string* command = json_text(*call, "command");
    if (!window || !command) {
      responder->reject("a command line needs the texts \"window\" and \"command\"");
      continue;
    }
    const Json args = call->contains("args") ? (*call)["args"] : Json::object();
    if (!table.handle(*window, *command, args, responder)) responder->reject(fmt::format("command {} not found", *command));
  }

  // Let commands already started finish, then stop serving.
  work.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  io.stop();
  for (auto& thread : pool) thread.join();
  std::error_code ec;
  std::filesystem::remove(session_nonce_path(), ec);
  return 0;
}

}  // namespace
}  // namespace mewlark

int main() { return mewlark::run(); }
