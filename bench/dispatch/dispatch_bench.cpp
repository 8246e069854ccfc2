// The dispatcher behind the real pipe server, emitting to a host that builds and queues the page
// script of every event for two views (bar and settings) as the desktop host does.
// 1. mewlark-hook from start to exit for a Claude PreToolUse of a tool with an always-allow grant
//    (a blocking event answered at once), against a non-blocking event, interleaved pairs.
// 2. 10,000 plain events in total, written by 50 connections at once: every event must be
//    applied (counted by the session sequence numbers drawn), with the time until the last
//    queued script was handed to the views and the most script bytes waiting at once.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_pipe.h"
#include "bench_report.h"

namespace {

using namespace mewlark;

const std::string kGrantedPayload =
    R"({"hook_event_name":"PreToolUse","session_id":"bench-granted","tool_name":"Bash","tool_input":{"command":"ls"}})";
const std::string kPlainPayload =
    R"({"hook_event_name":"PostToolUse","session_id":"bench-plain","tool_name":"Read","tool_input":{"file_path":"/tmp/x"}})";

void run_hook(bench::AppPipe& app, const std::string& payload) {
  if (bench::run_program({MEWLARK_HOOK_PATH}, app.child_env, payload) != 0) {
    std::fprintf(stderr, "dispatch_bench: mewlark-hook failed\n");
    std::exit(1);
  }
}

void granted_against_plain(bench::AppPipe& app) {
  const int pairs = bench::rounds(101, 15);
  const auto [granted, plain] = bench::interleaved_medians_ms(
      pairs, [&] { run_hook(app, kGrantedPayload); }, [&] { run_hook(app, kPlainPayload); });
  bench::report({.order = 12,
                 .what = bench::text("mewlark-hook start to exit, PreToolUse answered by a grant (%d pairs)", pairs),
                 .baseline = bench::text("non-blocking event: %.2f ms", plain),
                 .median = bench::text("%.2f ms", granted),
                 .ratio = bench::fmt_ratio(granted / plain),
                 .goal = "<= 1.3x",
                 .holds = granted / plain <= 1.3});
}

// `total` events spread over `connections`, written as fast as the socket takes them.
void load_without_loss(bench::AppPipe& app, int connections, int total) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let earlier events settle
  const uint64_t before = bench::applied_seq(app);
  const uint64_t delivered_before = app.host.scripts_delivered.load();
  app.host.bytes_queued_peak = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      std::string lines;
      for (int i = c; i < total; i += connections)
        lines += ipc::encode_line(Json{{"hook_event_name", "PostToolUse"},
                                       {"session_id", "load-" + std::to_string(c)},
                                       {"tool_name", "Read"},
                                       {"seq", i}});
      bench::send_lines(app.pipe, lines);
    });
  }
  for (auto& t : clients) t.join();
  const double written_ms = bench::elapsed_ms(start);
  const uint64_t expected = static_cast<uint64_t>(total);
  bench::wait_applied(app, before, expected);
  const double applied_ms = bench::elapsed_ms(start);
  const double drained_ms =
      std::chrono::duration<double, std::milli>(bench::wait_views_caught_up(app.host) - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may arrive
  const uint64_t applied = bench::applied_seq(app) - before;
  const uint64_t scripts = app.host.scripts_delivered.load() - delivered_before;
  const long long lost = static_cast<long long>(expected) - static_cast<long long>(applied);
  bench::report({.order = 61,
                 .what = bench::text("%d events in total over %d connections: dispatcher, script queue for 2 views",
                                     total, connections),
                 .baseline = "-",
                 .median = bench::text("written %.0f ms, applied %.0f ms, views caught up %.0f ms; %llu scripts, "
                                       "peak queue %.1f MiB; lost %lld",
                                       written_ms, applied_ms, drained_ms, static_cast<unsigned long long>(scripts),
                                       app.host.bytes_queued_peak.load() / 1048576.0, lost),
                 .ratio = "-",
                 .goal = "0 lost",
                 .holds = lost == 0});
}

}  // namespace

int main() {
  bench::AppPipe app({"Bash"});
  granted_against_plain(app);
  load_without_loss(app, 50, 10'000);
  return 0;
}
