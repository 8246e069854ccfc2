// Start-to-exit time and peak memory of mewlark-hook for a non-blocking event, against a program
// that only connects and writes one line, both measured in this run against the same server.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mewlark/base/env.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/platform/pipe.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNonce = "0123456789ab4def";
constexpr const char* kUser = "bench";
const std::string kPayload =
    R"({"hook_event_name":"PostToolUse","session_id":"bench-session","tool_name":"Read","tool_input":{"file_path":"/tmp/x"}})";

struct Fixture {
  fs::path dir;
  fs::path socket_path;
  std::unique_ptr<mewlark::platform::PipeListener> listener;
  std::thread server;
  std::atomic<bool> stop{false};
  std::atomic<long> lines{0};
  std::vector<std::string> env_strings;

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "mkhb-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    fs::create_directories(dir / "Mewlark" / "runtime");
    std::FILE* f = std::fopen((dir / "Mewlark" / "runtime" / "session.nonce").c_str(), "w");
    std::fputs(kNonce, f);
    std::fclose(f);
    mewlark::FakeEnv env{{"LOCALAPPDATA", dir.string()}, {"USERNAME", kUser}};
    mewlark::ScopedEnv scoped(env);
    const std::string pipe = mewlark::pipe_name_for(kNonce);
    socket_path = *mewlark::platform::pipe_socket_path(pipe);
    listener = std::move(*mewlark::platform::LinuxPipes().listen(pipe, 64));
    server = std::thread([this] { serve(); });
    env_strings = {"LOCALAPPDATA=" + dir.string(), std::string("USERNAME=") + kUser, "PATH=/usr/bin:/bin",
                   "HOME=" + dir.string()};
  }
  ~Fixture() {
    stop = true;
    server.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Reads every connection to its end, as the application does for a fire-and-forget event.
  void serve() {
    while (!stop) {
      pollfd p{listener->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      auto stream = listener->accept();
      if (!stream) continue;
      int fd = stream->native_handle();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ++lines;
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct RunResult {
  double ms = 0;
  long max_rss_kb = 0;
};

// Spawns the program with the fixture's environment and standard input, waits for it.
RunResult run_once(const std::vector<std::string>& argv_s, const std::string& stdin_text) {
  Fixture& f = fixture();
  std::vector<char*> envp;
  for (auto& s : f.env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_s;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // no controlling terminal

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) std::abort();
  ::close(in[0]);
  (void)!::write(in[1], stdin_text.data(), stdin_text.size());
  ::close(in[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

RunResult run_hook() { return run_once({MEWLARK_HOOK_PATH}, kPayload); }
RunResult run_baseline() { return run_once({BASELINE_PATH, fixture().socket_path.string(), kPayload}, ""); }

void BM_StartToExit(benchmark::State& state, RunResult (*run)()) {
  for (auto _ : state) {
    RunResult r = run();
    state.SetIterationTime(r.ms / 1000.0);
    state.counters["max_rss_kb"] = static_cast<double>(r.max_rss_kb);
  }
}
BENCHMARK_CAPTURE(BM_StartToExit, hook_non_blocking_event, run_hook)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_StartToExit, baseline_connect_and_write, run_baseline)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Interleaved runs so both programs see the same machine load; prints the ratio and the targets.
int compare(int rounds) {
  std::vector<double> hook, base;
  long peak_kb = 0;
  for (int i = 0; i < rounds; ++i) {
    RunResult h = run_hook();
    hook.push_back(h.ms);
    peak_kb = std::max(peak_kb, h.max_rss_kb);
    base.push_back(run_baseline().ms);
  }
  const double mh = median(hook), mb = median(base), ratio = mh / mb;
  const bool time_ok = ratio <= 2.0, memory_ok = peak_kb < 10 * 1024;
  std::printf("mewlark-hook non-blocking event: median %.3f ms, baseline connect+write: median %.3f ms, "
              "ratio %.2fx (target <= 2x: %s)\n",
              mh, mb, ratio, time_ok ? "met" : "MISSED");
  std::printf("mewlark-hook peak resident memory: %ld KiB (target < 10240 KiB: %s)\n", peak_kb,
              memory_ok ? "met" : "MISSED");
  return time_ok && memory_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return compare(200);
}
