// mewlark-hook from start to exit for a non-blocking event, against a small C program that reads
// the same event from standard input, connects to the same socket and writes it as one line. Both
// talk to the real pipe server and dispatcher; runs are interleaved pairs, compared by medians.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app_pipe.h"
#include "bench_report.h"

namespace {

const std::string kPayload =
    R"({"hook_event_name":"PostToolUse","session_id":"bench-session","tool_name":"Read","tool_input":{"file_path":"/tmp/x"},"cwd":"/tmp"})";

void run_or_die(const bench::AppPipe& app, std::vector<std::string> argv) {
  const std::string program = argv.at(0);
  if (bench::run_program(std::move(argv), app.child_env, kPayload) != 0) {
    std::fprintf(stderr, "hook_bench: %s failed\n", program.c_str());
    std::exit(1);
  }
}

// mewlark-hook's peak resident memory over a few runs, measured by a small launcher.
long peak_rss_kib(const bench::AppPipe& app) {
  long peak = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string out = (app.dir / "peak-rss").string();
    const std::string script = std::string("'") + PEAK_RSS_PATH + "' '" + MEWLARK_HOOK_PATH + "' > '" + out + "'";
    if (bench::run_program({"/bin/sh", "-c", script}, app.child_env, kPayload) != 0) return 0;
    long kib = 0;
    if (std::FILE* f = std::fopen(out.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &kib) != 1) kib = 0;
      std::fclose(f);
    }
    peak = std::max(peak, kib);
  }
  return peak;
}

}  // namespace

int main() {
  bench::AppPipe app;
  const auto hook = [&] { run_or_die(app, {MEWLARK_HOOK_PATH}); };
  const auto baseline = [&] { run_or_die(app, {BASELINE_PATH, app.socket_path.string()}); };
  for (int i = 0; i < 5; ++i) {  // warm the page cache for both programs
    hook();
    baseline();
  }
  const int pairs = bench::rounds(101, 15);
  const auto [mh, mb] = bench::interleaved_medians_ms(pairs, hook, baseline);
  const long peak_kib = peak_rss_kib(app);
  const double ratio = mh / mb;
  bench::report({.order = 10,
                 .what = bench::text("mewlark-hook start to exit, non-blocking event, real server (%d pairs)", pairs),
                 .baseline = bench::text("C client (-O2): read stdin, connect, write one line: %.2f ms", mb),
                 .median = bench::text("%.2f ms", mh),
                 .ratio = bench::fmt_ratio(ratio),
                 .goal = "<= 1.5x",
                 .holds = ratio <= 1.5});
  bench::report({.order = 11,
                 .what = "mewlark-hook peak resident memory",
                 .baseline = "-",
                 .median = peak_kib > 0 ? bench::text("%ld KiB", peak_kib) : "not measured",
                 .ratio = "-",
                 .goal = "< 10 MiB",
                 .holds = peak_kib > 0 && peak_kib < 10 * 1024});
  return 0;
}
