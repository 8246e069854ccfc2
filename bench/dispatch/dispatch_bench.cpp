// The dispatcher behind the real pipe server.
// 1. mewlark-hook from start to exit for a Claude PreToolUse of a tool with an always-allow
//    grant (a blocking event answered at once), against a non-blocking event measured in the
//    same run against the same server; target: median ratio <= 1.3.
// 2. 50 connections sending 10,000 plain events in total: every event must be applied, counted
//    by the session sequence numbers it draws.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/dispatch/app_handle.h"
#include "mewlark/app/dispatch/hook_dispatch.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/env.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/protocol.h"
#include "mewlark/platform/pipe.h"

namespace {

namespace fs = std::filesystem;
using namespace mewlark;

constexpr const char* kNonce = "0123456789ab4def";
const std::string kGrantedPayload =
    R"({"hook_event_name":"PreToolUse","session_id":"bench-granted","tool_name":"Bash","tool_input":{"command":"ls"}})";
const std::string kPlainPayload =
    R"({"hook_event_name":"PostToolUse","session_id":"bench-plain","tool_name":"Read","tool_input":{"file_path":"/tmp/x"}})";

// The page side: counts events, shows nothing.
class NullHost final : public EventEmitter, public AttentionSurface {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  std::expected<void, AttentionFailure> show_main_without_activation() override { return {}; }
};

// The application's pipe served by the dispatcher on two runtime threads.
struct Server {
  fs::path dir;
  FakeEnv env;
  ScopedEnv scoped{env};
  NullHost host;
  std::shared_ptr<AppState> state = make_app_state({"Bash"}, nullptr);
  std::string pipe;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::vector<std::string> child_env;

  Server() {
    std::string templ = (fs::temp_directory_path() / "mkdb-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    env.set("LOCALAPPDATA", dir.string());
    env.set("USERNAME", "bench");
    if (!ipc::write_session_nonce(kNonce)) std::abort();
    pipe = pipe_name_for(kNonce);
    auto app = std::make_shared<AppHandle>(AppHandle{host, host});
    asio::co_spawn(io, ipc::run_pipe_server(pipe, make_hook_handler(app, state)), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    const auto socket = platform::pipe_socket_path(pipe);
    while (!fs::exists(*socket)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child_env = {"LOCALAPPDATA=" + dir.string(), "USERNAME=bench", "PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                 "MEWLARK_CONSOLE_MIRROR=0"};
  }
  ~Server() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Server& server() {
  static Server s;
  return s;
}

// mewlark-hook from spawn to exit, in milliseconds; aborts on an unexpected exit code.
double run_hook(const std::string& payload) {
  std::vector<char*> envp;
  for (auto& s : server().child_env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = MEWLARK_HOOK_PATH;
  char* argv[] = {program.data(), nullptr};
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data()) != 0) std::abort();
  ::close(in[0]);
  (void)!::write(in[1], payload.data(), payload.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_HookStartToExit(benchmark::State& state, const std::string* payload) {
  for (auto _ : state) state.SetIterationTime(run_hook(*payload) / 1000.0);
}
BENCHMARK_CAPTURE(BM_HookStartToExit, claude_pretooluse_granted, &kGrantedPayload)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_HookStartToExit, non_blocking_event, &kPlainPayload)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Interleaved so both kinds see the same machine load.
bool compare_granted_with_plain(int rounds) {
  std::vector<double> granted, plain;
  for (int i = 0; i < rounds; ++i) {
    granted.push_back(run_hook(kGrantedPayload));
    plain.push_back(run_hook(kPlainPayload));
  }
  const double mg = median(granted), mp = median(plain), ratio = mg / mp;
  const bool ok = ratio <= 1.3;
  std::printf("granted Claude PreToolUse: median %.3f ms, non-blocking event: median %.3f ms, ratio %.2fx "
              "(target <= 1.3x: %s)\n",
              mg, mp, ratio, ok ? "met" : "MISSED");
  return ok;
}

// 50 connections, 200 plain events each, written as fast as the socket takes them.
bool load_without_loss(int connections, int per_connection) {
  Server& s = server();
  // Let the events of the start-up runs settle so that only this load draws numbers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = event_seq_counter().load();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      auto stream = platform::LinuxPipes().connect(s.pipe);
      if (!stream) std::abort();
      const int fd = stream->release();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::string lines;
      for (int i = 0; i < per_connection; ++i)
        lines += ipc::encode_line(Json{{"hook_event_name", "PostToolUse"},
                                       {"session_id", "load-" + std::to_string(c)},
                                       {"tool_name", "Read"},
                                       {"seq", i}});
      for (std::string_view rest = lines; !rest.empty();) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char byte;
      while (::read(fd, &byte, 1) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const uint64_t expected = static_cast<uint64_t>(connections) * per_connection;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (event_seq_counter().load() - before < expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may arrive
  const uint64_t applied = event_seq_counter().load() - before;
  const bool ok = applied == expected;
  std::printf("%d connections, %llu plain events: %llu applied in %.3f s (%.0f events/s), lost %lld (target 0: %s)\n",
              connections, static_cast<unsigned long long>(expected), static_cast<unsigned long long>(applied),
              seconds, applied / seconds, static_cast<long long>(expected) - static_cast<long long>(applied),
              ok ? "met" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool startup_ok = compare_granted_with_plain(100);
  const bool load_ok = load_without_loss(50, 200);
  return startup_ok && load_ok ? 0 : 1;
}
