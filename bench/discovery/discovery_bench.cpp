// Discovery scanner passes over large agent files.
//
// Claude transcripts: one pass over 8 transcripts of 50 MB each, one of which grows by 1 KB
// between passes. The scanner resumes its parse at the appended bytes; the baseline, measured
// in the same run, is the same pass when the grown transcript is read and parsed again from its
// start (the listing plus one whole-file parse).
//
// Codex rollouts: one 250 ms pass over a tree of 20,000 rollout files of which 8 are recent and
// unchanged, printed against the bare listing of the tree (the walk every pass needs) and
// against a cold pass that parses the 8 recent files.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/claude_transcripts.h"
#include "mewlark/app/discovery/codex_scanner.h"
#include "mewlark/app/event_emitter.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/process_table.h"

namespace {

namespace fs = std::filesystem;
using namespace mewlark;

constexpr size_t kTranscriptBytes = 50u << 20;
constexpr int kTranscripts = 8;
constexpr int kRollouts = 20'000;

class NullEmitter final : public EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, std::string_view) override { return {}; }
};

fs::path g_home;
int64_t g_mtime = 1'700'000'000'000;

void set_mtime(const fs::path& path, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string transcript_chunk(int i) {
  return R"({"type":"user","timestamp":"2026-12-14T10:00:00Z","message":{"role":"user","content":"Please refactor module )" +
         std::to_string(i) + R"( and keep the tests green"}})" "\n" +
         R"({"type":"assistant","timestamp":"2026-12-14T10:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":"Working on it, reading files first."},{"type":"tool_use","name":"Read","input":{"description":"read the module"}}]}})" "\n";
}

fs::path transcript(int n) { return g_home / ".claude" / "projects" / "p" / ("session-" + std::to_string(n) + ".jsonl"); }

void make_transcripts() {
  fs::create_directories(transcript(0).parent_path());
  for (int n = 0; n < kTranscripts; ++n) {
    std::ofstream out(transcript(n), std::ios::binary);
    size_t written = 0;
    for (int i = 0; written < kTranscriptBytes; ++i) {
      const std::string chunk = transcript_chunk(i);
      out << chunk;
      written += chunk.size();
    }
    out.close();
    set_mtime(transcript(n), g_mtime + n);
  }
}

// 1 KB of new records on transcript 0, with a new last-write time.
void grow_transcript() {
  std::string kb;
  for (int i = 0; kb.size() < 1024; ++i) kb += transcript_chunk(i);
  std::ofstream(transcript(0), std::ios::binary | std::ios::app) << kb.substr(0, kb.rfind('\n', 1024) + 1);
  set_mtime(transcript(0), ++g_mtime + 1000);
}

void BM_TranscriptPass_Resumed(benchmark::State& state) {
  NullEmitter emitter;
  auto app = make_app_state({}, nullptr);
  discovery::ClaudeTranscriptScanner scanner(app, emitter);
  scanner.run_pass();  // the first pass reads everything once
  for (auto _ : state) {
    state.PauseTiming();
    grow_transcript();
    state.ResumeTiming();
    scanner.run_pass();
  }
}

void BM_TranscriptPass_FullReread_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    grow_transcript();
    state.ResumeTiming();
    auto listing = discovery::recent_jsonl_files(g_home / ".claude" / "projects", 8, "failed to read Claude projects dir");
    benchmark::DoNotOptimize(listing);
    auto text = read_file(transcript(0));
    benchmark::DoNotOptimize(discovery::parse_claude_transcript(*text, g_mtime, transcript(0)));
  }
}

fs::path sessions_root() { return g_home / ".codex" / "sessions"; }

void make_rollouts() {
  for (int i = 0; i < kRollouts; ++i) {
    const fs::path folder = sessions_root() / "2026" / std::to_string(1 + i / 2000) / std::to_string(1 + (i / 100) % 20);
    if (i % 100 == 0) fs::create_directories(folder);
    const fs::path file = folder / ("rollout-old-" + std::to_string(i) + ".jsonl");
    std::ofstream(file) << R"({"type":"session_meta","payload":{"id":"old-)" << i << R"(","cwd":"/w/p"}})" "\n";
    set_mtime(file, g_mtime - 10'000'000 - i);
  }
  for (int i = 0; i < 8; ++i) {
    const fs::path file = sessions_root() / "2026" / "12" / ("rollout-recent-" + std::to_string(i) + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << R"({"type":"session_meta","payload":{"id":"recent-)" << i << R"(","cwd":"/w/shop","timestamp":"2026-12-14T10:00:00Z"}})" "\n";
    for (int k = 0; k < 2000; ++k) out << transcript_chunk(k);
    out.close();
    set_mtime(file, g_mtime + i);
  }
}

void BM_CodexPass_Unchanged(benchmark::State& state) {
  NullEmitter emitter;
  auto app = make_app_state({}, nullptr);
  discovery::ScannerServices services;
  discovery::CodexSessionScanner scanner(app, emitter, services);
  scanner.run_pass();
  for (auto _ : state) scanner.run_pass();
}

void BM_CodexPass_Cold(benchmark::State& state) {
  NullEmitter emitter;
  auto app = make_app_state({}, nullptr);
  discovery::ScannerServices services;
  for (auto _ : state) {
    discovery::CodexSessionScanner scanner(app, emitter, services);
    scanner.run_pass();
  }
}

void BM_CodexListing_Baseline(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(discovery::recent_jsonl_files(sessions_root(), 8, "failed to read Codex sessions dir"));
}

BENCHMARK(BM_TranscriptPass_Resumed)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TranscriptPass_FullReread_Baseline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CodexPass_Unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexPass_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexListing_Baseline)->Unit(benchmark::kMillisecond);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-3;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "mk-discovery-bench-XXXXXX").string();
  g_home = mkdtemp(tmpl.data());
  FakeEnv env{{"HOME", g_home.string()}, {"USERPROFILE", g_home.string()}};
  ScopedEnv scoped_env(env);
  platform::FakeProcessTable no_processes;  // the passes are measured without /proc
  platform::ScopedProcessTable scoped_processes(no_processes);
  std::fprintf(stderr, "writing %d transcripts of %zu MB and %d rollout files under %s\n", kTranscripts,
               kTranscriptBytes >> 20, kRollouts, g_home.c_str());
  make_transcripts();
  make_rollouts();

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  auto have = [&](const char* name) { return s.count(name) != 0; };
  if (have("BM_TranscriptPass_Resumed/iterations:20") && have("BM_TranscriptPass_FullReread_Baseline/iterations:5")) {
    const double resumed = s["BM_TranscriptPass_Resumed/iterations:20"];
    const double full = s["BM_TranscriptPass_FullReread_Baseline/iterations:5"];
    std::printf("Claude transcript pass, 8 x 50 MB, one grown by 1 KB: %.2f ms; full re-read %.1f ms; %.4fx (%.0fx faster)\n",
                resumed * 1e3, full * 1e3, resumed / full, full / resumed);
  }
  if (have("BM_CodexPass_Unchanged") && have("BM_CodexListing_Baseline") && have("BM_CodexPass_Cold")) {
    const double pass = s["BM_CodexPass_Unchanged"];
    std::printf("Codex pass over %d rollout files, 8 recent, unchanged: %.2f ms; %.2fx the bare listing; cold pass %.2f ms\n",
                kRollouts, pass * 1e3, pass / s["BM_CodexListing_Baseline"], s["BM_CodexPass_Cold"] * 1e3);
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
