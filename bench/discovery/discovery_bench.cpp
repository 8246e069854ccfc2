// Discovery scanner passes over large agent files, against the real process table (/proc).
//
// Claude transcripts: one pass over 8 transcripts of 50 MB each, one of which grows by 1 KB
// between passes. The scanner resumes its parse at the appended bytes; the baseline, measured
// in the same run, is the same pass when the grown transcript is read and parsed again from its
// start (the listing plus one whole-file parse).
//
// Codex rollouts: one pass over a tree of 20,000 rollout files of which 8 are recent and
// unchanged, against a bare walk of the same tree (readdir and one stat per entry, nothing more),
// and a cold pass that parses the 8 recent files for scale.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mewlark/app/app_state.h"
#include "mewlark/app/discovery/claude_transcripts.h"
#include "mewlark/app/discovery/codex_scanner.h"
#include "mewlark/app/event_emitter.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/base/env_fake.h"

#include "bench_report.h"

namespace {

namespace fs = std::filesystem;
using namespace mewlark;

const size_t kTranscriptBytes = bench::quick() ? 10u << 20 : 50u << 20;
constexpr int kTranscripts = 8;
constexpr int kRollouts = 20'000;

class NullEmitter final : public EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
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

// The least any pass over the tree has to do: list every folder and stat every entry.
size_t bare_walk(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) return 0;
  size_t entries = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++entries;
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) entries += bare_walk(child);
    }
  }
  ::closedir(dir);
  return entries;
}

void transcript_rows() {
  NullEmitter emitter;
  auto app = make_app_state({}, nullptr);
  discovery::ClaudeTranscriptScanner scanner(app, emitter);
  scanner.run_pass();  // the first pass reads everything once
  std::vector<double> resumed, full;
  for (int i = 0; i < bench::rounds(9, 3); ++i) {
    grow_transcript();
    auto start = std::chrono::steady_clock::now();
    scanner.run_pass();
    resumed.push_back(bench::elapsed_ms(start));
    grow_transcript();
    start = std::chrono::steady_clock::now();
    auto listing = discovery::recent_jsonl_files(g_home / ".claude" / "projects", 8, "failed to read Claude projects dir");
    auto text = read_file(transcript(0));
    discovery::ClaudeTranscriptParser::State state{};
    discovery::feed_lines<discovery::ClaudeTranscriptParser>(state, *text);
    auto parsed = discovery::ClaudeTranscriptParser::finish(state, g_mtime, transcript(0));
    full.push_back(bench::elapsed_ms(start));
    if (!listing || !text) std::abort();
    (void)parsed;
  }
  const double r = bench::median(resumed), f = bench::median(full);
  bench::report({.order = 50,
                 .what = bench::text("Claude transcript pass, %d x %zu MB, one grown by 1 KB (real /proc)", kTranscripts,
                                     kTranscriptBytes >> 20),
                 .baseline = bench::text("re-reading the grown transcript: %.1f ms", f),
                 .median = bench::text("%.2f ms", r),
                 .ratio = bench::fmt_ratio(r / f),
                 .goal = "-",
                 .holds = std::nullopt});
}

void codex_rows() {
  NullEmitter emitter;
  auto app = make_app_state({}, nullptr);
  discovery::ScannerServices services;
  discovery::CodexSessionScanner scanner(app, emitter, services);
  scanner.run_pass();
  const int runs = bench::rounds(15, 5);
  size_t entries = 0;
  const auto [pass, walk] = bench::interleaved_medians_ms(
      runs, [&] { scanner.run_pass(); },
      [&] { entries = bare_walk(::open(sessions_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
  const double cold = bench::median_ms(bench::rounds(5, 2), [&] {
    discovery::CodexSessionScanner fresh(app, emitter, services);
    fresh.run_pass();
  });
  bench::report({.order = 51,
                 .what = bench::text("Codex pass over %d rollouts, 8 recent, unchanged (real /proc)", kRollouts),
                 .baseline = bench::text("bare walk, readdir + stat of %zu entries: %.2f ms", entries, walk),
                 .median = bench::text("%.2f ms (cold pass %.1f ms)", pass, cold),
                 .ratio = bench::fmt_ratio(pass / walk),
                 .goal = "-",
                 .holds = std::nullopt});
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "mk-discovery-bench-XXXXXX").string();
  g_home = mkdtemp(tmpl.data());
  FakeEnv env{{"HOME", g_home.string()}, {"USERPROFILE", g_home.string()}};
  ScopedEnv scoped_env(env);
  std::fprintf(stderr, "writing %d transcripts of %zu MB and %d rollout files under %s\n", kTranscripts,
               kTranscriptBytes >> 20, kRollouts, g_home.c_str());
  make_transcripts();
  make_rollouts();
  transcript_rows();
  codex_rows();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
