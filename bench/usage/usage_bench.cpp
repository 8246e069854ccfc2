// The transcript approximation of the usage meter (every assistant record of the last seven
// days under ~/.claude/projects) over about 1 GB of generated transcripts, printed as a ratio
// against `cat` reading the same files to /dev/null in the same run. Both read from the page
// cache: the files are written once and read by a warm-up pass before timing.
//
// MEWLARK_USAGE_BENCH_MB sets the size (default 1024).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mewlark/app/usage/sources.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"

namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 16;
constexpr size_t kFileBytes = 8 * 1024 * 1024;

std::string filler(size_t length, unsigned seed) {
  static const char* words[] = {"the", "parser", "refactor", "token", "window", "tests", "build", "error",
                                "function", "returns", "value", "\\n", "file", "config", "session", "done"};
  std::string text;
  while (text.size() < length) {
    seed = seed * 1103515245 + 12345;
    text += words[(seed >> 16) % 16];
    text += ' ';
  }
  return text;
}

// One project folder's worth of lines: assistant replies with usage, user tool results, and
// the odd summary record, timestamps spread over the last eight days.
std::string transcript(int64_t now_ms, unsigned seed, size_t bytes) {
  std::string out;
  out.reserve(bytes + 8192);
  unsigned i = seed;
  while (out.size() < bytes) {
    ++i;
    const int64_t at = now_ms - static_cast<int64_t>((i * 7919u) % (8u * 24u * 3600u)) * 1000;
    const std::string stamp = mewlark::usage::unix_seconds_to_rfc3339(at / 1000).value_or("");
    const std::string common = fmt::format(
        R"("parentUuid":"6c1f{:08x}-aa10-4c55-9c7e-51b0e2f0a1c3","isSidechain":false,"userType":"external",)"
        R"("cwd":"/home/dev/work/project-{}","sessionId":"0f6a{:08x}-1d2e-4b5a-8f00-3c2d1e0f9a8b",)"
        R"("version":"1.0.98","gitBranch":"main","uuid":"9a8b{:08x}-7c6d-4e5f-a1b2-c3d4e5f6a7b8","timestamp":"{}")",
        i, seed % kProjects, seed, i, stamp);
    if (i % 2 == 0) {
      out += fmt::format(
          R"({{{},"message":{{"id":"msg_01{:020}","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
          R"("content":[{{"type":"text","text":"{}"}}],"stop_reason":null,"stop_sequence":null,)"
          R"("usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},)"
          R"("output_tokens":{},"service_tier":"standard"}}}},"requestId":"req_011C{:016}","type":"assistant"}})",
          common, i, filler(600 + i % 1500, i), 4 + i % 9, i % 2000, 20000 + i % 9000, 100 + i % 700, i);
    } else if (i % 17 == 1) {
      out += fmt::format(R"({{"type":"summary","summary":"{}","leafUuid":"9a8b{:08x}"}})", filler(60, i), i);
    } else {
      out += fmt::format(
          R"({{{},"message":{{"role":"user","content":[{{"tool_use_id":"toolu_01{:016}","type":"tool_result",)"
          R"("content":"{}","is_error":false}}]}},"type":"user","toolUseResult":{{"stdout":"{}","stderr":"","interrupted":false}}}})",
          common, i, filler(800 + i % 2500, i + 1), filler(200, i + 2));
    }
    out += '\n';
  }
  return out;
}

struct Fixture {
  fs::path home;
  std::vector<fs::path> files;
  uint64_t bytes = 0;

  explicit Fixture(size_t total_mb) {
    std::string tmpl = (fs::temp_directory_path() / "mk-usage-bench-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    const fs::path projects = home / ".claude" / "projects";
    const int64_t now_ms = mewlark::now_unix_ms();
    const size_t count = std::max<size_t>(1, total_mb * 1024 * 1024 / kFileBytes);
    for (size_t f = 0; f < count; ++f) {
      const fs::path folder = projects / fmt::format("-home-dev-work-project-{}", f % kProjects);
      fs::create_directories(folder);
      const fs::path file = folder / fmt::format("{:08x}-5e4d-4c3b-a291-{:012}.jsonl", f * 2654435761u, f);
      const std::string text = transcript(now_ms, static_cast<unsigned>(f * 7 + 1), kFileBytes);
      std::ofstream(file, std::ios::binary) << text;
      files.push_back(file);
      bytes += text.size();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  const char* mb = std::getenv("MEWLARK_USAGE_BENCH_MB");
  static Fixture made(mb ? std::max(8, std::atoi(mb)) : 1024);
  return made;
}

void cat_all() {
  const std::string command = fmt::format("find '{}' -name '*.jsonl' -exec cat {{}} + > /dev/null",
                                          (fixture().home / ".claude" / "projects").string());
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
}

double best_cat_s = 0;
double best_approx_s = 0;

void record_best(double& best, double seconds) { best = best == 0 ? seconds : std::min(best, seconds); }

void BM_cat_baseline(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    cat_all();
    record_best(best_cat_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bytes));
}

void BM_transcript_approximation(benchmark::State& state) {
  mewlark::FakeEnv env{{"USERPROFILE", fixture().home.string()}};
  mewlark::ScopedEnv scoped(env);
  uint64_t messages = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto snapshot = mewlark::usage::approximate_claude_usage();
    record_best(best_approx_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    messages = snapshot ? snapshot->seven_day.messages : 0;
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["seven_day_messages"] = static_cast<double>(messages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "writing %zu MiB of transcripts...\n",
               static_cast<size_t>(fixture().bytes / (1024 * 1024)));
  cat_all();  // warm the page cache
  benchmark::RegisterBenchmark("cat_baseline", BM_cat_baseline)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("transcript_approximation", BM_transcript_approximation)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_cat_s > 0 && best_approx_s > 0) {
    std::printf("transcript approximation over %.0f MiB: %.3f s, cat: %.3f s, ratio %.1fx\n",
                static_cast<double>(fixture().bytes) / (1024 * 1024), best_approx_s, best_cat_s,
                best_approx_s / best_cat_s);
  }
  return 0;
}
