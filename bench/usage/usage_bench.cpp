// The transcript approximation of the usage meter (every assistant record of the last seven
// days under ~/.claude/projects) over about 1 GB of generated transcripts, against `cat` reading
// the same files to /dev/null and ccusage (the npm tool, its native build; MEWLARK_CCUSAGE names
// it) reporting on the same files, interleaved rounds compared by medians of wall time. All read
// from the page cache: the files are written once and read by a warm-up pass before timing.
//
// MEWLARK_USAGE_BENCH_MB sets the size (default 1024; 256 with BENCH_QUICK).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/env_fake.h"

#include "bench_report.h"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway home folder of generated transcripts once, then times the readers over it in
// turn: the in-process approximation, cat, and ccusage when it is usable. They all share that one
// fixture, and main points the environment at it before the approximation runs. Files are dealt
// round-robin over these 16 folders, so 1024 MiB makes 128 files, eight to a folder.
constexpr int kProjects = 16;
constexpr size_t kFileBytes = 8 * 1024 * 1024;

// The same seed gives the same words. The unsigned arithmetic wraps, and the word is picked from
// bits 16 to 19 because the low bits of such a generator repeat quickly. The text ends at or a few
// bytes past the length asked for.
std::string filler(size_t length, unsigned seed) {
  // The entry "\\n" is a backslash and an n, a valid JSON escape, so the text can go between
  // quotes without escaping. A word holding a quote or a lone backslash would break the records.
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
  // The loop stops only after a whole record, so the text runs past the target by up to one
  // record, a few KiB; the extra 8192 bytes keep that from reallocating.
  out.reserve(bytes + 8192);
  unsigned i = seed;
  while (out.size() < bytes) {
    ++i;
    // Steps of 7919 seconds wrapped at 691,200 (eight days) scatter neighbouring records: i = 2
    // lies 15,838 seconds back, about 4.4 hours. Roughly an eighth of the records are older than
    // seven days, so a reader also meets some it must leave out.
    const int64_t at = now_ms - static_cast<int64_t>((i * 7919u) % (8u * 24u * 3600u)) * 1000;
    const std::string stamp = mewlark::unix_seconds_to_rfc3339(at / 1000).value_or("");
    const std::string common = fmt::format(
        R"("parentUuid":"6c1f{:08x}-aa10-4c55-9c7e-51b0e2f0a1c3","isSidechain":false,"userType":"external",)"
        R"("cwd":"/home/dev/work/project-{}","sessionId":"0f6a{:08x}-1d2e-4b5a-8f00-3c2d1e0f9a8b",)"
        R"("version":"1.0.98","gitBranch":"main","uuid":"9a8b{:08x}-7c6d-4e5f-a1b2-c3d4e5f6a7b8","timestamp":"{}")",
        i, seed % kProjects, seed, i, stamp);
    // Even numbers are assistant replies. The summary branch sees only odd ones, so it takes one
    // record in 34 (1, 35, 69), and the rest are tool results.
    if (i % 2 == 0) {
      // Doubled braces are fmt's escape for literal ones. The figures follow from i: 10 gives 5
      // input, 10 cache creation, 20,010 cache read and 110 output tokens. The record's own type
      // comes last, after the nested "message" type and the long text.
      out += fmt::format(
          R"({{{},"message":{{"id":"msg_01{:020}","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
          R"("content":[{{"type":"text","text":"{}"}}],"stop_reason":null,"stop_sequence":null,)"
          R"("usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},)"
          R"("output_tokens":{},"service_tier":"standard"}}}},"requestId":"req_011C{:016}","type":"assistant"}})",
          common, i, filler(600 + i % 1500, i), 4 + i % 9, i % 2000, 20000 + i % 9000, 100 + i % 700, i);
    } else if (i % 17 == 1) {
      // Summaries leave out the common fields, so they carry no timestamp.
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
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "mk-usage-bench-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    const fs::path projects = home / ".claude" / "projects";
    const int64_t now_ms = mewlark::now_unix_ms();
    // Sizes round down to whole 8 MiB files, with at least one: 20 MiB gives two.
    const size_t count = std::max<size_t>(1, total_mb * 1024 * 1024 / kFileBytes);
    for (size_t f = 0; f < count; ++f) {
      const fs::path folder = projects / fmt::format("-home-dev-work-project-{}", f % kProjects);
      fs::create_directories(folder);
      // The trailing index keeps names unique; the multiplied prefix only scatters them.
      const fs::path file = folder / fmt::format("{:08x}-5e4d-4c3b-a291-{:012}.jsonl", f * 2654435761u, f);
      const std::string text = transcript(now_ms, static_cast<unsigned>(f * 7 + 1), kFileBytes);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the next one starts.
      std::ofstream(file, std::ios::binary) << text;
      files.push_back(file);
      bytes += text.size();
    }
  }
  // Runs at normal exit, since the fixture is a static. The error code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  const char* mb = std::getenv("MEWLARK_USAGE_BENCH_MB");
  // Built on the first call, so later changes to the variable have no effect. Text that is not a
  // number reads as 0 and is raised to 8, one file.
  static Fixture made(mb ? std::max(8, std::atoi(mb)) : bench::quick() ? 256 : 1024);
  return made;
}

void cat_all() {
  // The plus form hands many files to each cat, so few processes are started; the time still
  // includes the shell and find.
  const std::string command = fmt::format("find '{}' -name '*.jsonl' -exec cat {{}} + > /dev/null",
                                          (fixture().home / ".claude" / "projects").string());
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
}

// ccusage's report over the same files, written to `out`; false when it fails.
bool ccusage_all(const char* ccusage, const std::string& out = "/dev/null") {
  const fs::path home = fixture().home;
  // Both variables point into the fixture, keeping the user's own transcripts out of the count.
  const std::string command =
      fmt::format("CLAUDE_CONFIG_DIR='{}' HOME='{}' '{}' claude daily --offline --json > '{}' 2>/dev/null",
                  (home / ".claude").string(), home.string(), ccusage, out);
  return std::system(command.c_str()) == 0;
}

// Output tokens ccusage counted over the files: proof that it read them.
int64_t ccusage_output_tokens(const char* ccusage) {
  // Lies outside .claude/projects, so it does not add to the files being read.
  const std::string out = (fixture().home / "ccusage.json").string();
  if (!ccusage_all(ccusage, out)) return 0;
  std::ifstream in(out);
  // With exceptions off, malformed output comes back as a discarded value and counts as 0 tokens,
  // like a failed run.
  const auto report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.contains("totals")) return 0;
  return report["totals"].value("outputTokens", int64_t{0});
}

uint64_t approximate() {
  auto snapshot = mewlark::usage::approximate_claude_usage();
  return snapshot ? snapshot->seven_day.messages : 0;
}

}  // namespace

int main() {
  std::fprintf(stderr, "writing %zu MiB of transcripts...\n", static_cast<size_t>(fixture().bytes / (1024 * 1024)));
  // The approximation takes no path, so the fixture's home reaches it through this environment.
  mewlark::FakeEnv env{{"USERPROFILE", fixture().home.string()}};
  mewlark::ScopedEnv scoped(env);
  const char* ccusage = std::getenv("MEWLARK_CCUSAGE");
  if (ccusage && !*ccusage) ccusage = nullptr;
  cat_all();  // warm the page cache
  if (ccusage) {
    const int64_t tokens = ccusage_output_tokens(ccusage);
    std::fprintf(stderr, "ccusage counted %lld output tokens\n", static_cast<long long>(tokens));
    if (tokens <= 0) {
      std::fprintf(stderr, "ccusage read nothing of the transcripts; its row is left out\n");
      ccusage = nullptr;
    }
  }
  // An untimed first run, so the timed rounds do not pay for first-use costs.
  uint64_t messages = approximate();
  std::vector<double> approx_s, cat_s, ccusage_s;
  const auto seconds = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Each round runs the readers back to back, so a slow spell on the machine touches them all
  // rather than one.
  for (int round = 0; round < bench::rounds(5, 3); ++round) {
    approx_s.push_back(seconds([&] { messages = approximate(); }));
    cat_s.push_back(seconds(cat_all));
    if (ccusage) ccusage_s.push_back(seconds([&] { ccusage_all(ccusage); }));
  }
  const double mib = static_cast<double>(fixture().bytes) / (1024 * 1024);
  const double approx = bench::median(approx_s), cat = bench::median(cat_s);
  std::fprintf(stderr, "seven-day messages counted: %llu\n", static_cast<unsigned long long>(messages));
  bench::report({.order = 40,
                 .what = bench::text("usage approximation over %.0f MiB of Claude transcripts (%zu rounds)", mib,
                                     approx_s.size()),
                 .baseline = bench::text("cat of the same files: %.3f s", cat),
                 .median = bench::text("%.3f s", approx),
                 .ratio = bench::fmt_ratio(approx / cat),
                 .goal = "<= 2x cat",
                 .holds = approx / cat <= 2.0});
  if (ccusage) {
    const double cc = bench::median(ccusage_s);
    bench::report({.order = 41,
                   .what = bench::text("usage approximation over %.0f MiB, against ccusage", mib),
                   .baseline = bench::text("ccusage 20.0.24 (npm, native) on the same files: %.3f s", cc),
                   .median = bench::text("%.3f s", approx),
                   .ratio = bench::fmt_ratio(approx / cc),
                   .goal = "faster than ccusage (< 1x)",
                   .holds = approx < cc});
  } else {
    // Row 41 is reported on either branch; with no ccusage timing, nullopt marks the goal as
    // neither met nor missed.
    bench::report({.order = 41,
                   .what = "usage approximation against ccusage",
                   .baseline = "ccusage not installed (make bench installs it in bench/)",
                   .median = "-",
                   .ratio = "-",
                   .goal = "faster than ccusage (< 1x)",
                   .holds = std::nullopt});
  }
  return 0;
}
