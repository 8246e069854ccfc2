// mewlark-hook from start to exit for a non-blocking event, against a small C program that reads
// the same event from standard input, connects to the same socket and writes it as one line. Both
// talk to the real pipe server and dispatcher; runs are interleaved pairs, compared by medians.
// Then the relay in a terminal window on an X display (a private Xvfb), where it asks the display
// about its window and, for a prompt, about the active window: against the same prompt without a
// display. Last, the relay through the command text we register, against the bare command of
// earlier versions. MEWLARK_BENCH_HOOK names another relay to measure (to compare two builds).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app_pipe.h"
#include "mewlark/agents/hook_documents.h"
#include "bench_report.h"
#include "private_xvfb.h"

// Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

const std::string kPayload =
    R"({"hook_event_name":"PostToolUse","session_id":"bench-session","tool_name":"Read","tool_input":{"file_path":"/tmp/x"},"cwd":"/tmp"})";

const std::string kPrompt =
    R"({"hook_event_name":"UserPromptSubmit","session_id":"bench-session","prompt":"hi","cwd":"/tmp"})";

const std::string& hook_path() {
  static const std::string path = [] {
    const char* other = std::getenv("MEWLARK_BENCH_HOOK");
    return std::string(other && *other ? other : MEWLARK_HOOK_PATH);
  }();
  return path;
}

void run_or_die(const std::vector<std::string>& env, std::vector<std::string> argv,
                const std::string& payload = kPayload) {
  const std::string program = argv.at(0);
  if (bench::run_program(std::move(argv), env, payload) != 0) {
    std::fprintf(stderr, "hook_bench: %s failed\n", program.c_str());
    std::exit(1);
  }
}

// Two workloads warmed up, then run in interleaved pairs: their medians (ms) and the pair count.
struct PairedMedians {
  double a = 0, b = 0;
  int pairs = 0;
};
PairedMedians paired_medians(const std::function<void()>& a, const std::function<void()>& b) {
  for (int i = 0; i < 5; ++i) {  // warm the page cache for both
    a();
    b();
  }
  const int pairs = bench::rounds(101, 15);
  const auto [ma, mb] = bench::interleaved_medians_ms(pairs, a, b);
  return {ma, mb, pairs};
}

// The row of a median against its same-run baseline, with the largest ratio that holds.
void report_ratio(int order, std::string what, std::string baseline, double median, double base, double goal) {
  const double ratio = median / base;
  bench::report({.order = order,
                 .what = std::move(what),
                 .baseline = bench::text("%s: %.2f ms", baseline.c_str(), base),
                 .median = bench::text("%.2f ms", median),
                 .ratio = bench::fmt_ratio(ratio),
                 .goal = bench::text("<= %.1fx", goal),
                 .holds = ratio <= goal});
}

// mewlark-hook's peak resident memory over a few runs, measured by a small launcher.
long peak_rss_kib(const bench::AppPipe& app, const std::vector<std::string>& env, const std::string& payload) {
  long peak = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string out = (app.dir / "peak-rss").string();
    const std::string script = std::string("'") + PEAK_RSS_PATH + "' '" + hook_path() + "' > '" + out + "'";
    if (bench::run_program({"/bin/sh", "-c", script}, env, payload) != 0) return 0;
    long kib = 0;
    if (std::FILE* f = std::fopen(out.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &kib) != 1) kib = 0;
      std::fclose(f);
    }
    peak = std::max(peak, kib);
  }
  return peak;
}

// The relay for a prompt in a terminal window on a private X display, against the same prompt
// without a display.
void display_rows(const bench::AppPipe& app) {
  if (!mewlark::testing::PrivateXvfb::installed()) return;
  mewlark::testing::PrivateXvfb xvfb;
  Display* x = xvfb.ok() ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
  if (!x) {
    std::fprintf(stderr, "hook_bench: no private Xvfb\n");
    std::exit(1);
  }
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(x, window, "bash ~/src");
  XMapWindow(x, window);
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  XSync(x, False);
  std::vector<std::string> on_display = app.child_env;
  on_display.push_back("DISPLAY=" + xvfb.display());
  on_display.push_back("WINDOWID=" + std::to_string(window));
  const auto with = [&] { run_or_die(on_display, {hook_path()}, kPrompt); };
  const auto without = [&] { run_or_die(app.child_env, {hook_path()}, kPrompt); };
  const PairedMedians m = paired_medians(with, without);
  const long peak_kib = peak_rss_kib(app, on_display, kPrompt);
  XCloseDisplay(x);
  report_ratio(12, bench::text("mewlark-hook start to exit, prompt in a terminal window on an X display (%d pairs)", m.pairs),
               "the same prompt without a display", m.a, m.b, 1.5);
  bench::report({.order = 13,
                 .what = "mewlark-hook peak resident memory, on an X display",
                 .baseline = "-",
                 .median = peak_kib > 0 ? bench::text("%ld KiB", peak_kib) : "not measured",
                 .ratio = "-",
                 .goal = "< 10 MiB",
                 .holds = peak_kib > 0 && peak_kib < 10 * 1024});
}

// The command text we register, as the agents run it (Claude Code: sh -c; Codex and Gemini CLI:
// bash -c), against the bare quoted relay that earlier versions registered: the guard that lets
// an agent go on when the relay is gone must cost the relay nothing measurable.
void registered_command_row(const bench::AppPipe& app) {
  const std::string guarded = mewlark::agents::guarded_relay_command(hook_path(), "--source codex");
  const std::string bare = mewlark::agents::quote_posix(hook_path()) + " --source codex";
  const PairedMedians m = paired_medians([&] { run_or_die(app.child_env, {"/bin/sh", "-c", guarded}); },
                                         [&] { run_or_die(app.child_env, {"/bin/sh", "-c", bare}); });
  report_ratio(14, bench::text("registered hook command run by sh -c, non-blocking event (%d pairs)", m.pairs),
               "the bare relay command of earlier versions", m.a, m.b, 1.1);
}

}  // namespace

int main() {
  bench::AppPipe app;
  const PairedMedians m = paired_medians([&] { run_or_die(app.child_env, {hook_path()}); },
                                         [&] { run_or_die(app.child_env, {BASELINE_PATH, app.socket_path.string()}); });
  const long peak_kib = peak_rss_kib(app, app.child_env, kPayload);
  report_ratio(10, bench::text("mewlark-hook start to exit, non-blocking event, real server (%d pairs)", m.pairs),
               "C client (-O2): read stdin, connect, write one line", m.a, m.b, 1.5);
  bench::report({.order = 11,
                 .what = "mewlark-hook peak resident memory",
                 .baseline = "-",
                 .median = peak_kib > 0 ? bench::text("%ld KiB", peak_kib) : "not measured",
                 .ratio = "-",
                 .goal = "< 10 MiB",
                 .holds = peak_kib > 0 && peak_kib < 10 * 1024});
  display_rows(app);
  registered_command_row(app);
  return 0;
}
