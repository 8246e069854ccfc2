// The application's side of the pipe as the benchmarks drive it: the real pipe server and the
// real hook dispatcher on their own one-thread loop beside a runtime pool, as in the application,
// emitting to a host that does what the desktop host does with every event (builds the page
// script and queues it on the GLib main loop, which hands it to two views: bar and settings; state
// events coalesced and sent as changes, through the same bookkeeping as the desktop host). Only
// the web process's own work is missing; host_bench measures that against the real application.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <glib.h>

#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/app/state_channels.h"
#include "event_sequence.h"
#include "mewlark/base/env.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/host/webview_host.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/platform/pipe.h"
#include "mewlark/base/env_fake.h"

namespace bench {

// Serialises every event into the page script and queues it on the main loop for each open view.
class QueueingHost final : public mewlark::EventEmitter, public mewlark::AttentionSurface {
 public:
  QueueingHost() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(nullptr);
      g_main_loop_run(loop_);
    });
  }
  ~QueueingHost() override {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    queue(mewlark::host::event_dispatch_script(event, payload), kViews);
    return {};
  }
  // As the application's host does: a state event is sent at most every 50 ms, read when it is
  // sent, to each view as the whole state first and only what changed after that.
  std::expected<void, std::string> emit_state(std::string_view event, std::function<std::string()> produce) override {
    channels_.set_state(event, std::move(produce));
    arm_flush();
    return {};
  }
  std::expected<void, std::string> emit_feed(std::string_view event, std::shared_ptr<mewlark::StateFeed> feed) override {
    channels_.set_feed(event, std::move(feed));
    arm_flush();
    return {};
  }
  void show_main_without_activation(mewlark::AttentionOutcome done) override { done({}); }

  std::atomic<uint64_t> scripts_delivered{0};
  std::atomic<uint64_t> bytes_delivered{0};
  std::atomic<uint64_t> bytes_queued_peak{0};
  // Main-thread time spent reading the state and building its scripts, in nanoseconds.
  std::atomic<uint64_t> build_ns{0};
  std::atomic<uint64_t> sends{0};  // state sends (at most one per 50 ms)

 private:
  static constexpr int kViews = 2;  // bar and settings
  static constexpr guint kCoalesceMs = 50;

  void arm_flush() {
    std::lock_guard lock(flush_mutex_);
    if (!flush_armed_) {
      flush_armed_ = true;
      g_timeout_add(kCoalesceMs, &QueueingHost::flush_latest, this);
    }
  }

  static gboolean flush_latest(gpointer data) {
    auto* self = static_cast<QueueingHost*>(data);
    {
      std::lock_guard lock(self->flush_mutex_);
      self->flush_armed_ = false;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, size_t>> scripts;  // script, views
    for (const auto& delivery : self->channels_.take({{"main", true}, {"settings", true}}))
      scripts.emplace_back(mewlark::host::event_dispatch_script(delivery.event, delivery.payload), delivery.windows.size());
    ++self->sends;
    self->build_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    for (const auto& [script, views] : scripts) {
      for (size_t v = 0; v < views; ++v) {
        std::string handed = script;  // what evaluating it copies out
        self->bytes_delivered += handed.size();
        ++self->scripts_delivered;
      }
    }
    return G_SOURCE_REMOVE;
  }

  void queue(std::string script, int views) {
    const uint64_t pending = pending_bytes_ += script.size() * views;
    uint64_t peak = bytes_queued_peak.load();
    while (pending > peak && !bytes_queued_peak.compare_exchange_weak(peak, pending)) {
    }
    mewlark::host::WebViewHost::post([this, script = std::move(script), views] {
      for (int v = 0; v < views; ++v) {
        std::string handed = script;  // what evaluating it copies out of the queue
        bytes_delivered += handed.size();
        ++scripts_delivered;
      }
      pending_bytes_ -= script.size() * views;
    });
  }

  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<uint64_t> pending_bytes_{0};
  mewlark::StateChannels channels_;
  std::mutex flush_mutex_;
  bool flush_armed_ = false;
};

// LOCALAPPDATA and HOME in a temporary folder, a nonce file, and the application's pipe served by
// the dispatcher. `always_allow` are granted tools.
struct AppPipe {
  static constexpr const char* kNonce = "0123456789ab4def";
  std::filesystem::path dir;
  mewlark::FakeEnv env;
  mewlark::ScopedEnv scoped{env};
  QueueingHost host;
  std::shared_ptr<mewlark::AppState> state;
  std::string pipe;
  std::filesystem::path socket_path;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  asio::io_context pipe_loop{1};  // as in the application: the pipe on a loop of its own, one thread
  std::thread pipe_thread;
  std::vector<std::string> child_env;

  explicit AppPipe(std::set<std::string> always_allow = {}) {
    std::string templ = (std::filesystem::temp_directory_path() / "mk-bench-pipe-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    env.set("LOCALAPPDATA", dir.string());
    env.set("USERNAME", "bench");
    env.set("HOME", dir.string());
    if (!mewlark::ipc::write_session_nonce(kNonce)) std::abort();
    pipe = mewlark::pipe_name_for(kNonce);
    socket_path = *mewlark::platform::pipe_socket_path(pipe);
    state = mewlark::make_app_state(std::move(always_allow), nullptr);
    auto app = std::make_shared<mewlark::AppHandle>(mewlark::AppHandle{host, host});
    asio::co_spawn(pipe_loop,
                   mewlark::ipc::run_pipe_server(pipe, mewlark::make_hook_handler(app, state), {.one_thread = true}),
                   asio::detached);
    pipe_thread = std::thread([this] { pipe_loop.run(); });
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());  // as in the application
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
    while (!std::filesystem::exists(socket_path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child_env = {"LOCALAPPDATA=" + dir.string(), "USERNAME=bench", "PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                 "MEWLARK_CONSOLE_MIRROR=0"};
  }
  ~AppPipe() {
    pipe_loop.stop();
    pipe_thread.join();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Writes `lines` on one new connection to the pipe, then reads until the server hangs up.
inline void send_lines(const std::string& pipe, std::string_view lines) {
  auto stream = mewlark::platform::system_pipes().connect(pipe);
  if (!stream) std::abort();
  const int fd = stream->release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  while (!lines.empty()) {
    const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    lines.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::close(fd);
}

// The latest sequence number the application's session store shows (event_sequence.h): the count
// of the events it has applied, as no benchmark removes a session.
inline uint64_t applied_seq(AppPipe& app) { return mewlark::testing::latest_event_seq(*app.state->sessions); }

// Waits (at most `limit`) until `count` events after `seq_before` have been applied.
inline bool wait_applied(AppPipe& app, uint64_t seq_before, uint64_t count,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (applied_seq(app) - seq_before < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits until the host's main loop has handed every queued script to the views (nothing new for
// `quiet`); returns when the last one was handed over.
inline std::chrono::steady_clock::time_point wait_views_caught_up(
    QueueingHost& host, std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
  uint64_t last = host.scripts_delivered.load();
  auto last_change = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t now = host.scripts_delivered.load();
    if (now != last) {
      last = now;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change >= quiet) {
      return last_change;
    }
  }
}

}  // namespace bench
