// The pipe under load: one request/reply round trip through the pipe server with the real
// dispatcher (a blocking PreToolUse answered by an always-allow grant, the bench's own process
// chain as its pid chain) against a raw socketpair echo measured in the same run, with every thread
// on one CPU so that both are measured alike, and many helpers at once through the pipe server,
// each line handled once.
//
// The same server with a trivial handler and an echo behind epoll_wait are shown for scale, with
// the raw echo on one CPU against two, and (outside the table) the CPU time of one request handled
// in process, without the pipe.

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <benchmark/benchmark.h>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/client.h"
#include "mewlark/ipc/server.h"
#include "mewlark/platform/pipe.h"

#include "app_pipe.h"
#include "bench_report.h"

namespace {

using namespace mewlark;
using Clock = std::chrono::steady_clock;

constexpr size_t kClients = 200;
constexpr size_t kLinesPerClient = 50;

// A typical blocking hook message; its pid chain is this process's own, so that host detection
// reads real /proc entries as it does for a real relay.
std::string request_line() {
  return to_json_compact(Json{{"agent", "Claude"},
                              {"cwd", "/home/dev/project"},
                              {"hook_event_name", "PreToolUse"},
                              {"mewlark_pid_chain", {::getpid(), ::getppid(), 1}},
                              {"permission_mode", "default"},
                              {"request_id", "7f1c2a9e4b3d4e5f8a6b7c8d9e0f1a2b"},
                              {"session_id", "3b9e6c1d-5a2f-4e8b-9c7d-1f2e3a4b5c6d"},
                              {"source", "claude"},
                              {"tool_input", {{"command", "ls -la src"}, {"description", "List the sources"}}},
                              {"tool_name", "Bash"}}) +
         "\n";
}
const std::string& kRequestLine() {
  static const std::string line = request_line();
  return line;
}

// Counts every (client, seq) line the handler sees.
struct Tally {
  std::vector<std::atomic<int>> seen = std::vector<std::atomic<int>>(kClients * kLinesPerClient);
  std::atomic<size_t> out_of_range{0};
};

asio::awaitable<std::optional<Json>> bench_handler(std::shared_ptr<Tally> tally, Json request,
                                                   ipc::DisconnectSignal) {
  if (const auto client = json_i64(request, "client")) {
    const auto seq = json_i64(request, "seq").value_or(-1);
    if (*client >= 0 && static_cast<size_t>(*client) < kClients && seq >= 0 &&
        static_cast<size_t>(seq) < kLinesPerClient) {
      tally->seen[static_cast<size_t>(*client) * kLinesPerClient + static_cast<size_t>(seq)]++;
    } else {
      tally->out_of_range++;
    }
    co_return Json{{"client", *client}, {"seq", seq}};
  }
  const std::string* id = json_text(request, "request_id");
  co_return Json{{"allow", true}, {"request_id", id ? *id : ""}, {"type", "permission_response"}};
}

// The pipe server on a loop of one thread, as in the application (IPC_BENCH_SERVER_THREADS=N runs
// it on a pool of N threads, a strand per connection, for comparison).
class BenchServer {
 public:
  BenchServer(std::string name, std::shared_ptr<Tally> tally) {
    ipc::HookHandler handler = [tally](Json request, ipc::DisconnectSignal signal) {
      return bench_handler(tally, std::move(request), std::move(signal));
    };
    const char* n = std::getenv("IPC_BENCH_SERVER_THREADS");
    const int count = n ? std::max(1, std::atoi(n)) : 1;
    asio::co_spawn(strand_, ipc::run_pipe_server(std::move(name), std::move(handler), {.one_thread = count == 1}),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BenchServer() {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    work_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::cancellation_signal stop_;
  std::vector<std::thread> threads_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until a line break; the reply is discarded.
bool read_line(int fd, std::string& buf) {
  buf.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.back() == '\n') return true;
  }
}

// A blocking helper-side connection to the pipe server. The server closes a connection that
// stays open for its line time-out (a relay's connection lives for one event), so a round trip
// that finds it closed connects again once.
class PipeClient {
 public:
  explicit PipeClient(std::string name) : name_(std::move(name)) { connect(); }
  ~PipeClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool round_trip() {
    if (write_all(fd_, kRequestLine()) && read_line(fd_, buf_)) return true;
    return connect() && write_all(fd_, kRequestLine()) && read_line(fd_, buf_);
  }

 private:
  bool connect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int attempt = 0; attempt < 500 && fd_ < 0; ++attempt) {
      if (auto stream = platform::pipes().connect(name_)) {
        fd_ = stream->release();
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return fd_ >= 0;
  }

  std::string name_;
  int fd_ = -1;
  std::string buf_;
};

// Writes back every complete line gathered in `pending`.
bool echo_lines(int fd, std::string& pending) {
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    if (!write_all(fd, std::string_view(pending).substr(0, nl + 1))) return false;
    pending.erase(0, nl + 1);
  }
  return true;
}

// A socketpair whose far end is served by a thread that echoes every line.
class Echo {
 public:
  virtual ~Echo() = default;
  bool round_trip() { return write_all(client_, kRequestLine()) && read_line(client_, buf_); }

 protected:
  Echo() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    client_ = ends[0];
    server_ = ends[1];
  }
  void stop() {
    ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(client_);
    ::close(server_);
  }

  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
  std::string buf_;
};

// The given threads of this process (by thread id) on one CPU while it lives, each put back where
// it was after.
class PinnedThreads {
 public:
  PinnedThreads(const std::vector<pid_t>& tids, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (const pid_t tid : tids) {
      cpu_set_t before;
      if (::sched_getaffinity(tid, sizeof before, &before) != 0) continue;
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) saved_.push_back({tid, before});
    }
  }
  ~PinnedThreads() {
    for (auto& [tid, mask] : saved_) ::sched_setaffinity(tid, sizeof mask, &mask);
  }
  PinnedThreads(const PinnedThreads&) = delete;
  PinnedThreads& operator=(const PinnedThreads&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

std::vector<pid_t> all_threads() {
  std::vector<pid_t> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    tids.push_back(std::atoi(entry.path().filename().c_str()));
  return tids;
}

// The baseline: a thread blocked in recv (kept on `cpu` when one is given).
class RawEcho final : public Echo {
 public:
  explicit RawEcho(std::optional<int> cpu = std::nullopt) {
    thread_ = std::thread([this, cpu] {
      std::optional<PinnedThreads> pinned;
      if (cpu) pinned.emplace(std::vector<pid_t>{::gettid()}, *cpu);
      std::string pending;
      char chunk[8192];
      for (;;) {
        const ssize_t n = ::recv(server_, chunk, sizeof chunk, 0);
        if (n <= 0 || !echo_lines(server_, pending.append(chunk, static_cast<size_t>(n)))) return;
      }
    });
  }
  ~RawEcho() override { stop(); }
};

// A far end served by a thread waiting in epoll_wait, as an event loop does. Each kind stops its
// thread in its own destructor, before this one closes the epoll instance.
class EpollServed : public Echo {
 protected:
  explicit EpollServed(uint32_t events) {
    ::fcntl(server_, F_SETFL, ::fcntl(server_, F_GETFL) | O_NONBLOCK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = events;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_, &ev);
  }
  ~EpollServed() override { ::close(epoll_); }

  // Starts the serving thread: it waits in epoll_wait, reads what came (until the socket is empty
  // when `drain`, as edge-triggered waiting needs; one read otherwise) and hands the gathered bytes
  // to `answer`, which writes any replies and says whether to go on. Ends when the client hangs up.
  template <class Answer>
  void serve(bool drain, Answer answer) {
    thread_ = std::thread([this, drain, answer] {
      std::string pending;
      char chunk[8192];
      for (;;) {
        epoll_event got{};
        if (::epoll_wait(epoll_, &got, 1, -1) < 0) continue;
        do {
          const ssize_t n = ::recv(server_, chunk, sizeof chunk, 0);
          if (n == 0) return;
          if (n < 0) break;
          pending.append(chunk, static_cast<size_t>(n));
        } while (drain);
        if (!answer(pending)) return;
      }
    });
  }

  int epoll_ = -1;
};

// The run of the real dispatcher for one request line, inline on a private loop of one thread:
// the encoded reply, or "" when there is none.
class InlineDispatcher {
 public:
  explicit InlineDispatcher(ipc::HookHandler handler) : handler_(std::move(handler)) {}
  std::string reply_to(std::string_view line) {
    auto parsed = ipc::parse_line(line);
    if (!parsed || !*parsed) return {};
    std::string out;
    asio::co_spawn(io_, handler_(std::move((*parsed)->value), signal_),
                   [&out](std::exception_ptr, std::optional<Json> reply) {
                     out = reply ? ipc::encode_line(*reply) : std::string();
                   });
    io_.restart();
    io_.run();
    return out;
  }

 private:
  ipc::HookHandler handler_;
  asio::io_context io_{1};
  const ipc::DisconnectSignal signal_{io_.get_executor()};
};

// The same echo, but served by a thread waiting in epoll_wait as an event loop does: separates
// the cost of waking an event loop from the cost of the pipe server's own work.
class EpollEcho final : public EpollServed {
 public:
  EpollEcho() : EpollServed(EPOLLIN | EPOLLET) {
    serve(true, [this](std::string& pending) { return echo_lines(server_, pending); });
  }
  ~EpollEcho() override { stop(); }
};

// The fewest system calls a server of the real dispatcher can make per request: a thread waiting
// in a level-triggered epoll_wait reads the line, runs the dispatcher inline on a private loop and
// writes the reply. No pipe server, no hang-up watch, no line time-out: it bounds from below what
// any event loop around this dispatcher could reach, and so shows how much of the round trip is
// the dispatcher's own work.
class EpollDispatcher final : public EpollServed {
 public:
  explicit EpollDispatcher(ipc::HookHandler handler) : EpollServed(EPOLLIN), dispatcher_(std::move(handler)) {
    serve(false, [this](std::string& pending) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string reply = dispatcher_.reply_to(std::string_view(pending).substr(0, nl + 1));
        pending.erase(0, nl + 1);
        if (reply.empty() || !write_all(server_, reply)) return false;
      }
      return true;
    });
  }
  ~EpollDispatcher() override { stop(); }

 private:
  InlineDispatcher dispatcher_;
};

struct Fixture {
  bench::AppPipe app{{"Bash"}};  // the real dispatcher; the request's tool is granted
  PipeClient dispatcher{app.pipe};
  std::string name = pipe_name_for("fedcba9876543210");
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  BenchServer server{name, tally};
  PipeClient pipe{name};
  RawEcho raw;
  EpollEcho epoll;
  EpollDispatcher epoll_dispatcher{
      make_hook_handler(std::make_shared<AppHandle>(AppHandle{app.host, app.host}), app.state)};
};
Fixture* fixture = nullptr;

void BM_RawSocketpairEcho(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture->raw.round_trip()) state.SkipWithError("echo failed");
  }
}
BENCHMARK(BM_RawSocketpairEcho)->Unit(benchmark::kMicrosecond);

void BM_RawEpollEcho(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture->epoll.round_trip()) state.SkipWithError("echo failed");
  }
}
BENCHMARK(BM_RawEpollEcho)->Unit(benchmark::kMicrosecond);

void BM_PipeServerRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture->pipe.round_trip()) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_PipeServerRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DispatcherRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture->dispatcher.round_trip()) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_DispatcherRoundTrip)->Unit(benchmark::kMicrosecond);

// The JSON work of one request alone: clean and parse the line, build and encode the reply.
void BM_ParseAndEncodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = ipc::parse_line(kRequestLine());
    const std::string* id = json_text((*parsed)->value, "request_id");
    auto out = ipc::encode_line(Json{{"allow", true}, {"request_id", *id}, {"type", "permission_response"}});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseAndEncodeOnly)->Unit(benchmark::kMicrosecond);

// The application's side of one request without the pipe: clean and parse the line, run the real
// dispatcher to its reply on a loop of one thread, encode the reply. Its CPU time is what the
// pipe adds over an echo besides the server's own work.
void BM_DispatcherInProcess(benchmark::State& state) {
  InlineDispatcher dispatcher(make_hook_handler(
      std::make_shared<AppHandle>(AppHandle{fixture->app.host, fixture->app.host}), fixture->app.state));
  for (auto _ : state) {
    const std::string out = dispatcher.reply_to(kRequestLine());
    if (out.empty()) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatcherInProcess)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Times one round trip to `target` into `out`.
template <class Target>
void time_one(Target& target, std::vector<double>& out) {
  const auto start = Clock::now();
  if (!target.round_trip()) std::abort();
  out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
}

// The first two CPUs this process may run on (one, or none, where it may use fewer).
std::vector<int> first_cpus() {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  return cpus;
}

// Where the two ends of a round trip run. The scheduler may put both on one CPU, where a wake-up
// is a context switch, or on two, where it crosses CPUs; on a virtual machine the second costs
// several times the first. This measures the raw echo both ways, with each end pinned, to show how
// much of a round trip is placement alone.
struct Placement {
  double one_cpu_us = 0;
  double two_cpus_us = 0;  // 0 when the process may run on one CPU only
};

double pinned_echo_us(int server_cpu, int client_cpu, size_t count) {
  RawEcho echo(server_cpu);
  const PinnedThreads client({::gettid()}, client_cpu);
  std::vector<double> times;
  for (size_t i = 0; i < count / 10; ++i) time_one(echo, times);  // settles the two threads first
  times.clear();
  for (size_t i = 0; i < count; ++i) time_one(echo, times);
  return bench::median(std::move(times));
}

Placement measure_placement(const std::vector<int>& cpus, size_t count) {
  if (cpus.empty()) return {};
  Placement p;
  p.one_cpu_us = pinned_echo_us(cpus[0], cpus[0], count);
  if (cpus.size() > 1) p.two_cpus_us = pinned_echo_us(cpus[0], cpus[1], count);
  return p;
}

// Median of single round trips, taken in alternating blocks so both see the same machine state.
struct Medians {
  double raw_us = 0;
  double epoll_us = 0;
  double pipe_us = 0;
  double dispatcher_us = 0;
  double epoll_dispatcher_us = 0;
};

Medians measure_medians(size_t blocks, size_t per_block) {
  std::vector<double> raw, epoll, pipe, dispatcher, epoll_dispatcher;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < per_block; ++i) time_one(fixture->raw, raw);
    for (size_t i = 0; i < per_block; ++i) time_one(fixture->epoll, epoll);
    for (size_t i = 0; i < per_block; ++i) time_one(fixture->pipe, pipe);
    for (size_t i = 0; i < per_block; ++i) time_one(fixture->dispatcher, dispatcher);
    for (size_t i = 0; i < per_block; ++i) time_one(fixture->epoll_dispatcher, epoll_dispatcher);
  }
  using bench::median;
  return {median(raw), median(epoll), median(pipe), median(dispatcher), median(epoll_dispatcher)};
}

// One helper: connects like the real ones, then sends its lines one by one, each awaiting its
// reply on the same connection.
asio::awaitable<void> concurrent_client(std::string name, int client, std::atomic<size_t>& failures,
                                        std::atomic<size_t>& connect_timeouts) {
  constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto socket = co_await ipc::connect_hook_pipe(name, std::string(ipc::kPipeTimeoutText));
  if (!socket) {
    failures += kLinesPerClient;
    if (socket.error().timed_out) connect_timeouts++;
    co_return;
  }
  std::string buf;
  for (size_t seq = 0; seq < kLinesPerClient; ++seq) {
    const std::string line = to_json_compact(Json{{"client", client}, {"seq", seq}}) + "\n";
    auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(line), nothrow);
    auto [rec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buf), '\n', nothrow);
    if (wec || rec) {
      failures += kLinesPerClient - seq;
      co_return;
    }
    auto reply = parse_json(std::string_view(buf).substr(0, n));
    buf.erase(0, n);
    if (!reply || json_i64(*reply, "seq") != static_cast<int64_t>(seq) || json_i64(*reply, "client") != client) {
      failures++;
    }
  }
}

struct ConcurrentResult {
  double seconds = 0;
  size_t failures = 0;
  size_t connect_timeouts = 0;
  size_t not_once = 0;  // lines seen zero or several times
};

ConcurrentResult run_concurrent_clients() {
  for (auto& s : fixture->tally->seen) s = 0;
  std::atomic<size_t> failures{0}, connect_timeouts{0};
  asio::io_context clients(1);  // one thread for all helpers: the server side is what is measured
  for (size_t c = 0; c < kClients; ++c) {
    asio::co_spawn(clients, concurrent_client(fixture->name, static_cast<int>(c), failures, connect_timeouts),
                   asio::detached);
  }
  const auto start = Clock::now();
  clients.run();
  ConcurrentResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.failures = failures;
  result.connect_timeouts = connect_timeouts;
  for (auto& s : fixture->tally->seen) result.not_once += s.load() != 1;
  result.not_once += fixture->tally->out_of_range;
  return result;
}

void BM_ConcurrentClients(benchmark::State& state) {
  for (auto _ : state) {
    auto result = run_concurrent_clients();
    if (result.failures || result.not_once) state.SkipWithError("lines lost or handled twice");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kClients * kLinesPerClient));
}
BENCHMARK(BM_ConcurrentClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  fixture = &f;
  if (!f.pipe.ok() || !f.dispatcher.ok()) {
    std::fprintf(stderr, "could not reach the pipe server\n");
    return 1;
  }
  if (!bench::quick()) benchmark::RunSpecifiedBenchmarks();

  // With every thread on one CPU the baseline and the pipe are measured alike: left alone, the
  // scheduler keeps the two threads of the raw echo together but not a client and the pipe
  // server's loop, and the rows then compare placements rather than work.
  const std::vector<int> cpus = first_cpus();
  std::optional<PinnedThreads> pinned;
  if (!cpus.empty()) pinned.emplace(all_threads(), cpus[0]);
  const Medians m = measure_medians(bench::rounds(20, 5), 1000);
  pinned.reset();
  const double ratio = m.dispatcher_us / m.raw_us;
  // For scale: tens of microseconds vanish beside the relay's start; what the user waits for is
  // the hook event to card painted row of host_bench.
  bench::report({.order = 20,
                 .what = "for scale: request/reply through the pipe server with the real dispatcher (every end on one CPU)",
                 .baseline = bench::text("raw socketpair echo: %.1f us", m.raw_us),
                 .median = bench::text("%.1f us", m.dispatcher_us),
                 .ratio = bench::fmt_ratio(ratio),
                 .goal = "-",
                 .holds = std::nullopt});
  bench::report({.order = 21,
                 .what = "for scale: the pipe server with a trivial handler; an echo behind epoll_wait",
                 .baseline = bench::text("raw socketpair echo: %.1f us", m.raw_us),
                 .median = bench::text("%.1f us; epoll echo %.1f us", m.pipe_us, m.epoll_us),
                 .ratio = bench::fmt_ratio(m.pipe_us / m.raw_us),
                 .goal = "-",
                 .holds = std::nullopt});
  bench::report({.order = 22,
                 .what = "for scale: the real dispatcher inline behind a level-triggered epoll_wait (no pipe server)",
                 .baseline = bench::text("raw socketpair echo: %.1f us", m.raw_us),
                 .median = bench::text("%.1f us", m.epoll_dispatcher_us),
                 .ratio = bench::fmt_ratio(m.epoll_dispatcher_us / m.raw_us),
                 .goal = "-",
                 .holds = std::nullopt});

  const Placement placed = measure_placement(cpus, bench::quick() ? 2000 : 10000);
  bench::report({.order = 23,
                 .what = "for scale: the raw echo with both ends pinned to one CPU, and to two",
                 .baseline = bench::text("one CPU: %.1f us", placed.one_cpu_us),
                 .median = placed.two_cpus_us > 0 ? bench::text("two CPUs: %.1f us", placed.two_cpus_us)
                                                  : std::string("two CPUs: not allowed"),
                 .ratio = placed.two_cpus_us > 0 && placed.one_cpu_us > 0
                              ? bench::fmt_ratio(placed.two_cpus_us / placed.one_cpu_us)
                              : std::string("-"),
                 .goal = "-",
                 .holds = std::nullopt});

  const ConcurrentResult c = run_concurrent_clients();
  bench::report({.order = 62,
                 .what = bench::text("%zu helpers x %zu lines at once through the pipe server", kClients,
                                     kLinesPerClient),
                 .baseline = "-",
                 .median = bench::text("%.1f ms, %.0f lines/s; failed %zu, connect time-outs %zu, not handled once %zu",
                                       c.seconds * 1000, kClients * kLinesPerClient / c.seconds, c.failures,
                                       c.connect_timeouts, c.not_once),
                 .ratio = "-",
                 .goal = "every line handled once",
                 .holds = c.failures == 0 && c.not_once == 0});
  benchmark::Shutdown();
  return 0;
}
