// mewlark-app on a private X server: time from start to the bar window being mapped, CPU used
// while idle, and resident memory of the application with all its processes (the WebKit web
// and network processes included), each beside a bare GTK window measured in the same run.
//
// The idle figures are also taken with the stand-in page (mewlark-app-driven), which separates the
// host's own cost from the front end's animation.
//
//   host_bench [runs]      (MEWLARK_BENCH_IDLE_S: idle window in seconds, default 60)
//
// Without a display it re-runs itself under with-desktop.sh (Xvfb, openbox, a session bus).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const char* program, const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("LOCALAPPDATA=" + (root / "lad").string());
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("NO_COLOR=1");
  env.push_back("SPDLOG_LEVEL=off");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

long property_pid(Display* d, Window w) {
  Atom atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// A viewable window of the process anywhere below the root (window managers reparent).
bool mapped_window_of(Display* d, Window w, pid_t pid) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
      if (property_pid(d, children[i]) == pid) found = a.width > 10;
      if (!found) found = mapped_window_of(d, children[i], pid);
    }
  }
  if (children) XFree(children);
  return found;
}

std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || tree.count(pid)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (tree.count(ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return tree;
}

double cpu_seconds(const std::set<pid_t>& pids) {
  double total = 0;
  long ticks = sysconf(_SC_CLK_TCK);
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / ticks;
  }
  return total;
}

// Resident and proportional set sizes in KiB, summed over the processes.
std::pair<long, long> memory_kib(const std::set<pid_t>& pids) {
  long rss = 0, pss = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string header;
    std::getline(rollup, header);  // the address range line
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key >> value >> unit) {
      if (key == "Rss:") rss += value;
      if (key == "Pss:") pss += value;
    }
  }
  return {rss, pss};
}

struct Figures {
  double start_ms = 0;
  double idle_cpu_percent = 0;
  long rss_kib = 0, pss_kib = 0;
  size_t processes = 0;
};

std::optional<double> time_to_map(Display* d, const char* program, const fs::path& root, pid_t& pid_out) {
  auto begin = Clock::now();
  pid_t pid = spawn(program, root);
  if (pid <= 0) return std::nullopt;
  pid_out = pid;
  while (Clock::now() - begin < 30s) {
    if (mapped_window_of(d, DefaultRootWindow(d), pid)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

void stop(pid_t pid) {
  for (pid_t p : process_tree(pid)) kill(p, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::optional<Figures> measure(Display* d, const char* program, int runs, int idle_s) {
  std::vector<double> starts;
  Figures figures;
  for (int run = 0; run < runs; ++run) {
    fs::path root = fs::temp_directory_path() / ("mewlark-host-bench-" + std::to_string(getpid()) + "-" + std::to_string(run));
    fs::create_directories(root / "home");
    pid_t pid = -1;
    auto started = time_to_map(d, program, root, pid);
    if (!started) {
      if (pid > 0) stop(pid);
      return std::nullopt;
    }
    starts.push_back(*started);
    if (run == runs - 1) {
      std::this_thread::sleep_for(3s);  // let the page settle
      auto tree = process_tree(pid);
      double before = cpu_seconds(tree);
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      tree = process_tree(pid);
      figures.idle_cpu_percent = (cpu_seconds(tree) - before) / idle_s * 100.0;
      auto [rss, pss] = memory_kib(tree);
      figures.rss_kib = rss;
      figures.pss_kib = pss;
      figures.processes = tree.size();
    }
    stop(pid);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::sort(starts.begin(), starts.end());
  figures.start_ms = starts[starts.size() / 2];
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    execl(WITH_DESKTOP_PATH, WITH_DESKTOP_PATH, argv[0], argc > 1 ? argv[1] : nullptr, nullptr);
    std::perror("host_bench: cannot start with-desktop.sh");
    return 1;
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* idle_env = std::getenv("MEWLARK_BENCH_IDLE_S");
  int idle_s = idle_env ? std::max(1, std::atoi(idle_env)) : 60;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::puts("host_bench: no X display; skipped");
    return 0;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto baseline = measure(d, BASELINE_PATH, runs, idle_s);
  auto app = measure(d, MEWLARK_APP_PATH, runs, idle_s);
  // The same program serving the stand-in page (no animation): what the host itself costs.
  auto standin = measure(d, STANDIN_APP_PATH, 1, idle_s);
  if (!baseline || !app || !standin) {
    std::puts("host_bench: a window never appeared");
    return 1;
  }
  std::printf("start to mapped (median of %d): mewlark-app %.0f ms, bare GTK window %.0f ms, ratio %.2f\n", runs,
              app->start_ms, baseline->start_ms, app->start_ms / baseline->start_ms);
  std::printf("idle CPU over %d s: mewlark-app %.2f %% of one core (%zu processes), bare GTK window %.2f %%\n", idle_s,
              app->idle_cpu_percent, app->processes, baseline->idle_cpu_percent);
  std::printf("idle CPU with the stand-in page (host alone): %.2f %% of one core\n", standin->idle_cpu_percent);
  std::printf("memory: mewlark-app RSS %.1f MiB, PSS %.1f MiB; bare GTK window RSS %.1f MiB; RSS ratio %.1f\n",
              app->rss_kib / 1024.0, app->pss_kib / 1024.0, baseline->rss_kib / 1024.0,
              static_cast<double>(app->rss_kib) / std::max(1L, baseline->rss_kib));
  return 0;
}
