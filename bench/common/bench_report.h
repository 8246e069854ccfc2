// What every benchmark program shares: medians, the quick mode, running a helper program, and
// the rows of the one table `make bench` prints at the end (scripts/run-bench gathers them).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// BENCH_QUICK=1: fewer rounds, smaller fixtures and shorter idle windows, for a run that only
// has to finish. Figures from it are indicative.
inline bool quick() {
  const char* q = std::getenv("BENCH_QUICK");
  return q && *q && std::string(q) != "0";
}

inline int rounds(int full, int quick_rounds) { return quick() ? quick_rounds : full; }

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Median wall time of `runs` calls, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(elapsed_ms(start));
  }
  return median(std::move(times));
}

// Two workloads run in interleaved pairs (a, b, a, b, ...) so that both see the same machine
// load; medians in milliseconds.
inline std::pair<double, double> interleaved_medians_ms(int pairs, const std::function<void()>& a,
                                                        const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < pairs; ++i) {
    auto start = std::chrono::steady_clock::now();
    a();
    ta.push_back(elapsed_ms(start));
    start = std::chrono::steady_clock::now();
    b();
    tb.push_back(elapsed_ms(start));
  }
  return {median(std::move(ta)), median(std::move(tb))};
}

// Starts a program with `stdin_text` on its standard input, the environment given and no
// controlling terminal; returns its process id (or -1) without waiting for it.
inline pid_t start_program(std::vector<std::string> argv_s, std::vector<std::string> env_s, const std::string& stdin_text) {
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (spawned != 0) {
    ::close(in[1]);
    return -1;
  }
  (void)!::write(in[1], stdin_text.data(), stdin_text.size());
  ::close(in[1]);
  return pid;
}

// Runs a program as start_program does; returns its exit status (or -1) once it has ended.
inline int run_program(std::vector<std::string> argv_s, std::vector<std::string> env_s, const std::string& stdin_text) {
  const pid_t pid = start_program(std::move(argv_s), std::move(env_s), stdin_text);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One row of the summary table. `order` places it among the rows of other programs; `holds`
// stays empty for rows that only show a figure.
struct Row {
  int order = 0;
  std::string what;
  std::string baseline;  // what it is compared with, and its figure in this run
  std::string median;    // the measured figure
  std::string ratio;
  std::string goal;
  std::optional<bool> holds;
};

inline std::string fmt_ratio(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, r < 0.01 ? "%.2gx" : "%.2fx", r);
  return buf;
}

template <typename... Args>
std::string text(const char* format, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Prints the row and appends it, tab-separated, to the file named by MEWLARK_BENCH_TABLE.
inline void report(const Row& row) {
  const std::string holds = row.holds ? (*row.holds ? "yes" : "no") : "-";
  std::printf("[row] %s | %s | %s | %s | %s | %s\n", row.what.c_str(), row.baseline.c_str(), row.median.c_str(),
              row.ratio.c_str(), row.goal.c_str(), holds.c_str());
  std::fflush(stdout);
  const char* table = std::getenv("MEWLARK_BENCH_TABLE");
  if (!table || !*table) return;
  if (std::FILE* f = std::fopen(table, "a")) {
    std::fprintf(f, "%d\t%s\t%s\t%s\t%s\t%s\t%s\n", row.order, row.what.c_str(), row.baseline.c_str(),
                 row.median.c_str(), row.ratio.c_str(), row.goal.c_str(), holds.c_str());
    std::fclose(f);
  }
}

}  // namespace bench
