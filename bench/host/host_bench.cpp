// mewlark-app on a private X server (Xvfb, openbox, xcompmgr, a session bus), all its processes
// counted (the WebKit web and network processes included), beside a bare WebKit window on a
// trivial page measured in the same run:
//   - idle CPU with the bar collapsed, with an empty HOME and with 20,000 Codex rollouts and 50
//     sessions (sent through the real mewlark-hook);
//   - start to bar mapped, each program started alone on the display;
//   - proportional memory (PSS) with bar and settings open, median of several starts;
//   - what closing the settings window gives back (it is opened again afterwards);
//   - 10,000 events written by 50 connections at once with bar and settings open: events lost,
//     the rise of the memory the processes allocate themselves (the PSS of shared libraries moves
//     with whatever else maps them), the CPU at rest before, and how long after the last event
//     the CPU is back under 0.5% of a core.
// Memory and the event burst use host_bench_app, which is mewlark-app with a line driver that
// can open the settings window.
//
//   host_bench [runs]      MEWLARK_BENCH_IDLE_S: idle window in seconds (default 60; 10 with
//                          BENCH_QUICK); MEWLARK_BENCH_ROWS=working: only the idle app and the
//                          working and waiting agents' rows (36-41); MEWLARK_BENCH_ROWS=start: only
//                          the start row
//
// Without a display it re-runs itself under with-desktop.sh.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "bench_report.h"
#include "mewlark/base/fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kIdleGoalPercent = 0.5;
constexpr double kPssGoalMiB = 200;

std::vector<std::string> child_env(const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LOCALAPPDATA=") || entry.starts_with("USERPROFILE=") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
        entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("MEWLARK_BENCH_TABLE="))
      continue;
    env.emplace_back(*e);
  }
  env.push_back("LOCALAPPDATA=" + (root / "lad").string());
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_DATA_HOME=" + (root / "home" / ".local" / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "home" / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (root / "home" / ".cache").string());
  env.push_back("NO_COLOR=1");
  env.push_back("SPDLOG_LEVEL=off");
  // Every program here starts with a fresh HOME, so the web engine's media framework would rebuild
  // its plugin registry (half a second or more) the first time a page plays a sound, which a
  // user's cache spares them after the first run. One registry for the whole run, kept beside
  // the build.
  env.push_back(std::string("GST_REGISTRY=") + MEDIA_REGISTRY_PATH);
  return env;
}

// A started program. A driven one has a pipe to its standard input and one from its output;
// every other gets /dev/null.
struct Child {
  pid_t pid = -1;
  int to = -1;
  std::FILE* from = nullptr;

  bool send(const std::string& line) const {
    const std::string text = line + "\n";
    return to >= 0 && ::write(to, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line, or nothing when none came within `limit`.
  std::optional<std::string> receive_within(std::chrono::milliseconds limit) const {
    if (!from) return std::nullopt;
    // A line already read into the stream's buffer is there at once (glibc's buffer pointers).
    if (from->_IO_read_ptr >= from->_IO_read_end) {
      pollfd pfd{::fileno(from), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    }
    return receive();
  }
  std::optional<std::string> receive() const {
    char buf[256];
    if (!from || !std::fgets(buf, sizeof buf, from)) return std::nullopt;
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
};

Child spawn(const char* program, const fs::path& root, bool driven, std::vector<std::string> args = {},
            std::vector<std::string> extra_env = {}) {
  std::vector<std::string> env = child_env(root);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (driven && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&child.pid, program, &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (in[0] >= 0) {
    ::close(in[0]);
    ::close(out[1]);
    child.to = in[1];
    child.from = ::fdopen(out[0], "r");
  }
  return child;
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

// Viewable windows (wider than 10 pixels) of the process anywhere below `w` (window managers
// reparent).
int mapped_windows_of(Display* d, Window w, pid_t pid) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  int found = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
      if (property_pid(d, children[i]) == pid && a.width > 10) {
        ++found;
      } else {
        found += mapped_windows_of(d, children[i], pid);
      }
    }
  }
  if (children) XFree(children);
  return found;
}

bool wait_windows(Display* d, pid_t pid, int windows, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (mapped_windows_of(d, DefaultRootWindow(d), pid) >= windows) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The whole of a /proc file, or "" when it cannot be read. Any process on the machine can end
// between the listing and the read (the read then fails with ESRCH, which a std::ifstream turns
// into an exception out of its stream buffer), so a vanished process is simply skipped.
std::string read_proc(const std::filesystem::path& path) { return mewlark::read_file(path).value_or(""); }

std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || tree.count(pid)) continue;
      const std::string text = read_proc(entry.path() / "stat");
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

// CPU used by a program's processes since the meter's first sample, at nanosecond resolution, read
// over the same threads at both ends: a sum over whichever threads happen to be alive at each end
// moves with threads that start or end in between (a reading of "-0.70%" came from that). Each
// thread counts from its reading at the first sample (0 for one that starts later) up to its last
// reading, so a thread that ends counts up to the sample before its end: sample more often to
// bound that. A thread's reading that goes backwards is another thread with a reused id.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t root) : root_(root) {}

  void sample() {
    const bool first_sample = !sampled_;
    sampled_ = true;
    for (pid_t pid : process_tree(root_)) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream stat(read_proc(task.path() / "schedstat"));
        unsigned long long ns = 0;
        if (!(stat >> ns)) continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        auto [it, fresh] = threads_.try_emplace(tid, Span{first_sample ? ns : 0, ns});
        if (fresh) continue;
        if (ns < it->second.last) {  // a new thread under an old id
          ended_ns_ += it->second.last - it->second.first;
          it->second = Span{0, ns};
        } else {
          it->second.last = ns;
        }
      }
    }
  }

  double seconds() const {
    unsigned long long ns = ended_ns_;
    for (const auto& [tid, span] : threads_) ns += span.last - span.first;
    return static_cast<double>(ns) / 1e9;
  }

  // Samples every 100 ms for `window`, then answers the CPU used in it in percent of one core.
  double percent_over(std::chrono::milliseconds window) {
    sample();
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, end - Clock::now()));
      sample();
    }
    return seconds() / std::chrono::duration<double>(window).count() * 100.0;
  }

 private:
  struct Span {
    unsigned long long first = 0, last = 0;
  };
  pid_t root_;
  bool sampled_ = false;
  std::map<pid_t, Span> threads_;
  unsigned long long ended_ns_ = 0;
};

// A CPU figure no machine can give (below zero, or over every core busy) is a fault of the
// measure, not a result: the row fails rather than print it.
bool possible_cpu(double percent) {
  return percent >= 0 && percent <= 100.0 * std::max(1u, std::thread::hardware_concurrency());
}

// Resident and proportional set sizes in KiB, summed over the processes.
std::pair<long, long> memory_kib(const std::set<pid_t>& pids) {
  long rss = 0, pss = 0;
  for (pid_t pid : pids) {
    std::istringstream rollup(read_proc("/proc/" + std::to_string(pid) + "/smaps_rollup"));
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

void stop(const Child& child) {
  if (child.pid <= 0) return;
  for (pid_t p : process_tree(child.pid)) kill(p, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  if (child.to >= 0) ::close(child.to);
  if (child.from) std::fclose(child.from);
}

fs::path fresh_root(const std::string& what) {
  static int serial = 0;
  const fs::path root =
      fs::temp_directory_path() / ("mk-host-bench-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(serial++));
  fs::create_directories(root / "home");
  fs::create_directories(root / "lad");
  return root;
}

void remove_root(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
}

void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// 20,000 Codex rollouts: the old ones spread over past days, 8 of today.
void write_rollouts(const fs::path& home) {
  const time_t now = ::time(nullptr);
  const fs::path sessions = home / ".codex" / "sessions";
  for (int i = 0; i < 20'000; ++i) {
    const fs::path folder = sessions / "2025" / std::to_string(1 + i / 2000) / std::to_string(1 + (i / 100) % 20);
    if (i % 100 == 0) fs::create_directories(folder);
    const fs::path file = folder / ("rollout-2025-old-" + std::to_string(i) + ".jsonl");
    std::ofstream(file) << R"({"type":"session_meta","payload":{"id":"old-)" << i << R"(","cwd":"/w/p"}})" "\n";
    set_mtime(file, now - 30 * 86400 - i);
  }
  char today[32];
  struct tm local{};
  ::localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y/%m/%d", &local);
  const fs::path recent = sessions / today;
  fs::create_directories(recent);
  for (int i = 0; i < 8; ++i) {
    std::ofstream out(recent / ("rollout-recent-" + std::to_string(i) + ".jsonl"));
    out << R"({"type":"session_meta","payload":{"id":"recent-)" << i << R"(","cwd":"/w/shop"}})" "\n";
  }
}

// 50 sessions through the real relay: a prompt, then the end of the turn. Returns how many
// relay runs succeeded.
int send_sessions(const fs::path& root) {
  int ok = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "bench-session-" + std::to_string(i);
    ok += bench::run_program({MEWLARK_HOOK_PATH}, child_env(root),
                             R"({"hook_event_name":"UserPromptSubmit","session_id":")" + id +
                                 R"(","cwd":"/home/dev/project","prompt":"Refactor the parser"})") == 0;
    ok += bench::run_program({MEWLARK_HOOK_PATH}, child_env(root),
                             R"({"hook_event_name":"Stop","session_id":")" + id + R"(","cwd":"/home/dev/project"})") == 0;
  }
  return ok;
}

bool wait_for_socket(const fs::path& root, fs::path& socket, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "lad" / "Mewlark" / "runtime", ec)) {
      if (entry.path().extension() == ".sock") {
        socket = entry.path();
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double pss_mib(pid_t pid) { return memory_kib(process_tree(pid)).second / 1024.0; }

// The proportional size of the memory the processes allocate themselves (anonymous and shared
// memory), in MiB. Unlike the whole PSS it does not move when other programs that map the same
// libraries start or end, so a rise in it is the processes' own.
double own_pss_mib(pid_t pid) {
  long kib = 0;
  for (pid_t p : process_tree(pid)) {
    std::istringstream rollup(read_proc("/proc/" + std::to_string(p) + "/smaps_rollup"));
    std::string header;
    std::getline(rollup, header);
    std::string key, unit;
    long value;
    while (rollup >> key >> value >> unit) {
      if (key == "Pss_Anon:" || key == "Pss_Shmem:") kib += value;
    }
  }
  return kib / 1024.0;
}

// Whether a WebKit web process runs under the program: without one the page is gone (its
// process ended) and memory figures would leave out the largest part.
bool has_web_process(pid_t pid) {
  for (pid_t p : process_tree(pid)) {
    std::istringstream comm(read_proc("/proc/" + std::to_string(p) + "/comm"));
    std::string name;
    if (std::getline(comm, name) && name.starts_with("WebKitWebProces")) return true;
  }
  return false;
}

// CPU seconds of the main threads of the WebKit web processes under the program.
double web_main_seconds(pid_t pid) {
  double total = 0;
  for (pid_t p : process_tree(pid)) {
    const std::string dir = "/proc/" + std::to_string(p);
    std::istringstream comm(read_proc(dir + "/comm"));
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("WebKitWebProces")) continue;
    std::istringstream stat(read_proc(dir + "/task/" + std::to_string(p) + "/schedstat"));
    unsigned long long ns = 0;
    if (stat >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Waits, after a fixed pause, until the page has finished starting: its web process's main
// thread under 15% of a core for two seconds in a row (loading, first layouts and the sprite
// sheets take it to 20-70%; every state measured here stays under 12%). On a busy machine the
// start-up runs well past the fixed pause, and a window that begins inside it measures the start
// (a single row read 3.7x for a bar whose steady cost was 0.4x). Answers whether it settled
// within `limit`; the measure is taken either way.
bool settle_after_start(pid_t pid, std::chrono::seconds pause, std::chrono::seconds limit = 20s) {
  std::this_thread::sleep_for(pause);
  const auto deadline = Clock::now() + limit;
  int quiet = 0;
  while (quiet < 2 && Clock::now() < deadline) {
    const double before = web_main_seconds(pid);
    std::this_thread::sleep_for(1s);
    quiet = web_main_seconds(pid) - before < 0.15 ? quiet + 1 : 0;
  }
  return quiet >= 2;
}

// Idle CPU in percent of one core over `idle_s` once the window is up; `loaded` puts 20,000
// rollouts in HOME and 50 sessions in the bar first.
struct Idle {
  double percent = 0;
  bool page = true;  // a web process still ran at the end
  double pss = 0;     // total PSS at the end, MiB
  double own_pss = 0;  // its anonymous and shared memory
  bool settled = true;  // the page had finished starting when the measure began
};

std::optional<Idle> idle_cpu(Display* d, const char* program, int idle_s, bool loaded) {
  const fs::path root = fresh_root("idle");
  if (loaded) write_rollouts(root / "home");
  const Child child = spawn(program, root, false);
  std::optional<Idle> idle;
  fs::path socket;
  if (child.pid > 0 && wait_windows(d, child.pid, 1) && (!loaded || wait_for_socket(root, socket))) {
    if (loaded && send_sessions(root) != 100) {
      std::fprintf(stderr, "host_bench: a relay run failed\n");
      stop(child);
      remove_root(root);
      return std::nullopt;
    }
    // Let the page and the first scanner passes settle.
    const bool settled = settle_after_start(child.pid, 5s);
    CpuMeter meter(child.pid);
    const double percent = meter.percent_over(std::chrono::seconds(idle_s));
    idle = Idle{percent, has_web_process(child.pid), pss_mib(child.pid), own_pss_mib(child.pid), settled};
  }
  stop(child);
  remove_root(root);
  return idle;
}

// The bar's outer window (the one the window manager reparented, or the bar itself): its
// geometry in root coordinates, for pointing at it.
std::optional<std::pair<int, int>> bar_centre(Display* d, pid_t pid) {
  std::optional<std::pair<int, int>> found;
  std::function<void(Window)> walk = [&](Window w) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (found || !XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
        if (property_pid(d, children[i]) == pid && a.width > 10) {
          int x = 0, y = 0;
          Window child;
          XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &x, &y, &child);
          found = std::pair{x + a.width / 2, y + std::min(a.height / 2, 15)};
        } else {
          walk(children[i]);
        }
      }
    }
    if (children) XFree(children);
  };
  walk(DefaultRootWindow(d));
  return found;
}

// Width of the process's widest viewable window, or 0.
int window_width(Display* d, pid_t pid) {
  int widest = 0;
  std::function<void(Window)> walk = [&](Window w) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
        if (property_pid(d, children[i]) == pid) widest = std::max(widest, a.width);
        walk(children[i]);
      }
    }
    if (children) XFree(children);
  };
  walk(DefaultRootWindow(d));
  return widest;
}

// CPU in percent of one core over `window_s` and the total PSS at its end.
struct Steady {
  double percent = 0;
  double pss = 0;
  double own_pss = 0;  // anonymous and shared memory only: does not move with other programs
  bool page = true;   // a web process still ran at the end
  bool shown = true;  // the state asked for was on screen (the bar expanded when asked)
  bool settled = true;  // the page had finished starting when the measure began
};

Steady steady_cpu(pid_t pid, int window_s) {
  CpuMeter meter(pid);
  const double percent = meter.percent_over(std::chrono::seconds(window_s));
  return Steady{percent, pss_mib(pid), own_pss_mib(pid), has_web_process(pid), true};
}

// The bare WebKit window stepping `sprites` cats, compositing off or on.
std::optional<Steady> bare_sprites(Display* d, int sprites, bool compositing, int window_s, int width = 224,
                                   int height = 42) {
  const fs::path root = fresh_root("sprites");
  std::vector<std::string> env;
  if (!compositing) env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  const Child child = spawn(BASELINE_PATH, root, false,
                            {std::to_string(sprites), std::to_string(width), std::to_string(height)}, env);
  std::optional<Steady> steady;
  if (child.pid > 0 && wait_windows(d, child.pid, 1)) {
    const bool settled = settle_after_start(child.pid, 5s);
    steady = steady_cpu(child.pid, window_s);
    steady->settled = settled;
  }
  stop(child);
  remove_root(root);
  return steady;
}

// The real app with `sessions` agents at work (a prompt sent through the real relay, no end of
// turn), the bar collapsed or, with the pointer resting on it, expanded; with `toggle_s`, the
// pointer comes onto the bar and leaves it again every that many seconds while it is measured
// (the bar opens and closes). `env` goes to the app (MEWLARK_HOST_SPRITES=0: the page draws).
// With `waiting`, the first session's agent asks for a permission and waits for the answer for
// as long as it is measured (the attention badge pulses beside its cat).
std::optional<Steady> working_app(Display* d, int sessions, bool expanded, int window_s, int toggle_s = 0,
                                  std::vector<std::string> env = {}, bool waiting = false) {
  const fs::path root = fresh_root("working");
  const Child child = spawn(MEWLARK_APP_PATH, root, false, {}, std::move(env));
  std::optional<Steady> steady;
  fs::path socket;
  pid_t relay = -1;
  if (child.pid > 0 && wait_windows(d, child.pid, 1) && wait_for_socket(root, socket)) {
    int sent = 0;
    for (int i = 0; i < sessions; ++i) {
      sent += bench::run_program({MEWLARK_HOOK_PATH}, child_env(root),
                                 R"({"hook_event_name":"UserPromptSubmit","session_id":"working-)" + std::to_string(i) +
                                     R"(","cwd":"/home/dev/project","prompt":"Refactor the parser"})") == 0;
    }
    bool shown = sent == sessions;
    if (shown && waiting) {
      // The relay waits for the answer: started, not waited for.
      relay = bench::start_program({MEWLARK_HOOK_PATH}, child_env(root),
                                   R"({"hook_event_name":"PreToolUse","session_id":"working-0",)"
                                   R"("cwd":"/home/dev/project","tool_name":"Bash",)"
                                   R"("tool_input":{"command":"rm -rf build"}})");
      shown = relay > 0;
    }
    if (shown && expanded) {
      const auto centre = bar_centre(d, child.pid);
      shown = centre.has_value();
      if (centre) {
        // Real pointer motion, as a user's: the page expands on the pointer entering it.
        XTestFakeMotionEvent(d, -1, centre->first - 20, centre->second, 0);
        XTestFakeMotionEvent(d, -1, centre->first, centre->second, 0);
        XFlush(d);
      }
    }
    if (shown && expanded) {
      // The bar grows once the pointer rests on it (the hover probe, then the page's size request).
      const auto deadline = Clock::now() + 20s;
      while (window_width(d, child.pid) <= 300 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
      shown = window_width(d, child.pid) > 300;
    }
    // The cards drawn, the first passes done.
    const bool settled = settle_after_start(child.pid, 5s);
    std::atomic<bool> measuring{true};
    std::thread toggler;
    const auto centre = toggle_s > 0 ? bar_centre(d, child.pid) : std::nullopt;
    if (toggle_s > 0) {
      shown = shown && centre.has_value();
      if (centre) {
        toggler = std::thread([&, at = *centre] {
          // Its own connection: the measuring thread's stays untouched.
          Display* pointer = XOpenDisplay(nullptr);
          if (!pointer) return;
          bool on = false;
          while (measuring) {
            on = !on;
            XTestFakeMotionEvent(pointer, -1, on ? at.first - 20 : 5, on ? at.second : 1000, 0);
            if (on) XTestFakeMotionEvent(pointer, -1, at.first, at.second, 0);
            XFlush(pointer);
            for (int i = 0; i < toggle_s * 20 && measuring; ++i) std::this_thread::sleep_for(50ms);
          }
          XTestFakeMotionEvent(pointer, -1, 5, 1000, 0);
          XCloseDisplay(pointer);
        });
      }
    }
    steady = steady_cpu(child.pid, window_s);
    measuring = false;
    if (toggler.joinable()) toggler.join();
    steady->shown = shown;
    steady->settled = settled;
    if (expanded) {
      XTestFakeMotionEvent(d, -1, 5, 1000, 0);
      XFlush(d);
    }
    // Still waiting when the measure ended: the relay had no answer (the bar showed the request).
    if (relay > 0) steady->shown = steady->shown && ::waitpid(relay, nullptr, WNOHANG) == 0;
  }
  if (relay > 0) {
    ::kill(relay, SIGTERM);
    ::waitpid(relay, nullptr, 0);
  }
  stop(child);
  remove_root(root);
  return steady;
}

// Hook event to card painted: the relay sends a prompt with a new text, and the bar's page says
// when the frame that shows it has been drawn (host_bench_app's "watch"). Milliseconds from the
// relay's exit to that report, one per round.
std::vector<double> hook_to_paint_ms(const fs::path& root, const Child& app, int rounds) {
  std::vector<double> times;
  // Round -1 is not counted: it makes the media registry on the run's first start (the new
  // card plays its sound), which a user's cache holds already.
  for (int i = -1; i < rounds; ++i) {
    const std::string token = "painted" + std::to_string(i) + "x" + std::to_string(::getpid());
    if (!app.send("watch " + token) || app.receive_within(10s) != "ok") break;
    const int code = bench::run_program({MEWLARK_HOOK_PATH}, child_env(root),
                                        R"({"hook_event_name":"UserPromptSubmit","session_id":"paint-)" +
                                            (i < 0 ? std::string("warm") : std::to_string(i % 3)) + R"(","cwd":"/home/dev/project","prompt":")" +
                                            token + R"("})");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long exited = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const auto line = app.receive_within(10s);
    if (code != 0 || !line || !line->starts_with("painted ")) {
      std::fprintf(stderr, "host_bench: no report of the painted card (relay %d, driver: %s)\n", code,
                   line ? line->c_str() : "nothing within 10 s");
      break;
    }
    if (i >= 0) times.push_back(static_cast<double>(std::stoll(line->substr(8)) - exited) / 1e6);
    std::this_thread::sleep_for(300ms);
  }
  // The turns end, so that what is measured next is the bar at rest.
  for (int i = -1; i < std::min(rounds, 3); ++i) {
    bench::run_program({MEWLARK_HOOK_PATH}, child_env(root),
                       R"({"hook_event_name":"Stop","session_id":"paint-)" +
                           (i < 0 ? std::string("warm") : std::to_string(i)) +
                           R"(","cwd":"/home/dev/project"})");
  }
  return times;
}

struct Started {
  Child child;
  fs::path root;
  double start_ms = 0;
};

// Starts the program and waits for its window; a driven one also gets its settings window.
std::optional<Started> start(Display* d, const char* program, bool with_settings) {
  Started s;
  s.root = fresh_root(with_settings ? "app" : "window");
  const auto begin = Clock::now();
  s.child = spawn(program, s.root, with_settings);
  bool ok = s.child.pid > 0 && wait_windows(d, s.child.pid, 1);
  s.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (ok && with_settings) {
    ok = s.child.receive() == "ready" && s.child.send("settings") && s.child.receive() == "ok" &&
         wait_windows(d, s.child.pid, 2);
  }
  if (!ok) {
    stop(s.child);
    remove_root(s.root);
    return std::nullopt;
  }
  return s;
}

void finish(const Started& s) {
  stop(s.child);
  remove_root(s.root);
}

// Writes `total` events over `connections` at once to the socket, one session per connection: tool
// calls, then the end of the turn, so that what follows is the app at rest and not the bar showing
// fifty agents still at work.
void burst(const fs::path& socket, int connections, int total) {
  std::vector<std::thread> writers;
  for (int c = 0; c < connections; ++c) {
    writers.emplace_back([&, c] {
      std::string lines;
      for (int i = c; i < total; i += connections) {
        const bool last = i + connections >= total;
        lines += std::string(R"({"hook_event_name":")") + (last ? "Stop" : "PostToolUse") +
                 R"(","session_id":"load-)" + std::to_string(c) + R"(","tool_name":"Read","cwd":"/home/dev/project","seq":)" +
                 std::to_string(i) + "}\n";
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        for (std::string_view rest = lines; !rest.empty();) {
          const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
      }
      ::close(fd);
    });
  }
  for (auto& w : writers) w.join();
}

std::optional<long long> applied(const Child& child) {
  if (!child.send("applied")) return std::nullopt;
  const auto line = child.receive();
  if (!line || line->empty() || !std::isdigit(static_cast<unsigned char>((*line)[0]))) return std::nullopt;
  return std::stoll(*line);
}

// 10,000 events over 50 connections into the app with bar and settings open.
void event_burst(const Started& app) {
  constexpr int kConnections = 50, kEvents = 10'000;
  fs::path socket;
  const auto first = applied(app.child);
  if (!wait_for_socket(app.root, socket) || !first) {
    bench::report({.order = 60, .what = "10,000 events over 50 connections", .baseline = "-",
                   .median = "no pipe or no driver answer", .ratio = "-", .goal = "-", .holds = false});
    return;
  }
  // What the open windows cost at rest before the burst: the settle goal cannot be met below it.
  std::this_thread::sleep_for(3s);  // the reopened settings page has loaded and drawn
  const double rest_percent = CpuMeter(app.child.pid).percent_over(2s);
  const double pss_before = pss_mib(app.child.pid);
  const double own_before = own_pss_mib(app.child.pid);
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{own_before};
  std::thread sampler([&] {
    while (sampling) {
      const double now = own_pss_mib(app.child.pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto begin = Clock::now();
  burst(socket, kConnections, kEvents);
  long long seen = 0;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < 10s) {  // until every event is in, or nothing moved for 10 s
    const auto now = applied(app.child);
    if (!now) break;
    if (*now - *first != seen) {
      seen = *now - *first;
      last_change = Clock::now();
    }
    if (seen >= kEvents) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto last_event = Clock::now();
  const double applied_s = std::chrono::duration<double>(last_event - begin).count();
  // Cumulative CPU every 100 ms for 20 s after the last event; back to idle at the first 1 s
  // window under the goal.
  std::vector<double> cpu;
  CpuMeter after(app.child.pid);
  for (int i = 0; i <= 200; ++i) {
    after.sample();
    cpu.push_back(after.seconds());
    std::this_thread::sleep_for(100ms);
  }
  sampling = false;
  sampler.join();
  std::optional<double> settled_s;
  for (size_t i = 0; i + 10 < cpu.size() && !settled_s; ++i)
    if ((cpu[i + 10] - cpu[i]) * 100.0 < kIdleGoalPercent) settled_s = static_cast<double>(i) / 10;
  const double rise = peak - own_before;
  const long long lost = kEvents - seen;
  const bool page = has_web_process(app.child.pid);
  const bool holds = page && lost == 0 && rise <= 20 && settled_s && *settled_s <= 2.0 && possible_cpu(rest_percent);
  bench::report({.order = 60,
                 .what = "10,000 events over 50 connections (each session's last one its Stop), bar and settings open (real app)",
                 .baseline = bench::text("PSS before: %.0f MiB (own %.0f); CPU at rest before: %.2f%%", pss_before,
                                         own_before, rest_percent),
                 .median = bench::text("%slost %lld; in after %.1f s; own PSS rise %.0f MiB (peak %.0f); under %.1f%% %s",
                                       page ? "" : "no web process ran (the page is gone); ", lost, applied_s,
                                       rise, peak.load(), kIdleGoalPercent,
                                       settled_s ? bench::text("%.1f s after the last event", *settled_s).c_str()
                                                 : "not within 20 s"),
                 .ratio = "-",
                 .goal = "0 lost, PSS rise <= 20 MiB, under 0.5% within 2 s",
                 .holds = holds});
}

// Start to bar mapped: the real mewlark-app against the bare window, `pairs` starts of each. Each
// program starts alone, once the one before has ended: a program started while the other's page
// is still loading shares the X server and the machine with that other web process's start, which
// made whichever started second about 1.6 times slower, whichever it was. The first of each pair
// takes turns, and one uncounted pair first brings both programs' files into the page cache.
struct StartTimes {
  std::vector<double> app, base;
};

std::optional<StartTimes> start_times(Display* d, int pairs) {
  StartTimes times;
  for (int pair = -1; pair < pairs; ++pair) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool app_now = (pair + turn) % 2 != 0;
      auto started = start(d, app_now ? MEWLARK_APP_PATH : BASELINE_PATH, false);
      if (!started) return std::nullopt;
      if (pair >= 0) (app_now ? times.app : times.base).push_back(started->start_ms);
      finish(*started);
      std::this_thread::sleep_for(300ms);  // the window's unmapping reaches the window manager and compositor
    }
  }
  return times;
}

void report_start_row(const StartTimes& times) {
  const double app = bench::median(times.app), base = bench::median(times.base);
  const auto [app_min, app_max] = std::minmax_element(times.app.begin(), times.app.end());
  const auto [base_min, base_max] = std::minmax_element(times.base.begin(), times.base.end());
  bench::report({.order = 33,
                 .what = bench::text("start to bar mapped, each program alone (median of %zu starts)", times.app.size()),
                 .baseline = bench::text("bare WebKit window: %.0f ms (%.0f-%.0f)", base, *base_min, *base_max),
                 .median = bench::text("%.0f ms (%.0f-%.0f)", app, *app_min, *app_max),
                 .ratio = bench::fmt_ratio(app / base),
                 .goal = "<= 1.3x",
                 .holds = app / base <= 1.3});
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    execl(WITH_DESKTOP_PATH, WITH_DESKTOP_PATH, argv[0], argc > 1 ? argv[1] : nullptr, nullptr);
    std::perror("host_bench: cannot start with-desktop.sh");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::rounds(5, 3);
  const char* idle_env = std::getenv("MEWLARK_BENCH_IDLE_S");
  const int idle_s = idle_env ? std::max(1, std::atoi(idle_env)) : bench::rounds(60, 10);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::puts("host_bench: no X display");
    return 1;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const char* rows_env = std::getenv("MEWLARK_BENCH_ROWS");
  const bool working_only = rows_env && std::string_view(rows_env) == "working";
  const bool start_only = rows_env && std::string_view(rows_env) == "start";
  if (!working_only) {
    const auto times = start_times(d, argc > 1 ? runs : bench::rounds(15, 5));
    if (!times) {
      std::puts("host_bench: a window never appeared");
      return 1;
    }
    report_start_row(*times);
    if (start_only) return 0;
  }

  // Memory with bar and settings open, interleaved starts.
  std::vector<double> app_pss, base_pss, base_own, own_open, own_closed, paint_ms;
  int without_page = 0;
  for (int run = 0; run < (working_only ? 0 : runs); ++run) {
    auto base = start(d, BASELINE_PATH, false);
    auto app = start(d, DRIVEN_APP_PATH, true);
    if (!base || !app) {
      std::puts("host_bench: a window never appeared");
      if (base) finish(*base);
      if (app) finish(*app);
      return 1;
    }
    std::this_thread::sleep_for(3s);  // let both pages settle
    base_pss.push_back(pss_mib(base->child.pid));
    app_pss.push_back(pss_mib(app->child.pid));
    base_own.push_back(own_pss_mib(base->child.pid));
    without_page += !has_web_process(app->child.pid) || !has_web_process(base->child.pid);
    finish(*base);
    for (double ms : hook_to_paint_ms(app->root, app->child, bench::rounds(6, 3))) paint_ms.push_back(ms);
    // What closing the settings window gives back, and that it opens again.
    own_open.push_back(own_pss_mib(app->child.pid));
    if (app->child.send("close") && app->child.receive() == "ok") {
      std::this_thread::sleep_for(3s);
      own_closed.push_back(own_pss_mib(app->child.pid));
    }
    const bool reopened = app->child.send("settings") && app->child.receive() == "ok" &&
                          wait_windows(d, app->child.pid, 2);
    if (reopened) std::this_thread::sleep_for(3s);
    if (run == runs - 1) {
      if (reopened) {
        event_burst(*app);
      } else {
        bench::report({.order = 60, .what = "10,000 events over 50 connections", .baseline = "-",
                       .median = "the settings window did not open again", .ratio = "-", .goal = "-", .holds = false});
      }
    }
    finish(*app);
  }
  std::optional<Idle> app_idle_all;
  const auto app_idle_alone = working_only ? idle_cpu(d, MEWLARK_APP_PATH, idle_s, false) : std::nullopt;
  if (!working_only) {
    const double pss = bench::median(app_pss), pss_base = bench::median(base_pss);
    bench::report({.order = 32,
                   .what = bench::text("total PSS, bar and settings open (median of %d starts)", runs),
                   .baseline = bench::text("bare WebKit window: %.0f MiB", pss_base),
                   .median = without_page ? bench::text("%.0f MiB, but in %d of the starts no web process ran "
                                                        "(it ended after settings opened)",
                                                        pss, without_page)
                                          : bench::text("%.0f MiB", pss),
                   .ratio = bench::fmt_ratio(pss / pss_base),
                   .goal = bench::text("<= %.0f MiB", kPssGoalMiB),
                   .holds = pss <= kPssGoalMiB && without_page == 0});
    bench::report({.order = 34,
                   .what = bench::text("own PSS (anonymous and shared memory), settings closed again (median of %d)", runs),
                   .baseline = bench::text("settings open: %.0f MiB (bare WebKit window: %.0f MiB)",
                                           bench::median(own_open), bench::median(base_own)),
                   .median = own_closed.size() == own_open.size() ? bench::text("%.0f MiB", bench::median(own_closed))
                                                                   : std::string("the settings window did not close"),
                   .ratio = own_closed.size() == own_open.size()
                                ? bench::fmt_ratio(bench::median(own_closed) / bench::median(own_open))
                                : std::string("-"),
                   .goal = "-",
                   .holds = std::nullopt});

    // Idle CPU, bar collapsed: the real mewlark-app binary.
    const auto base_idle = idle_cpu(d, BASELINE_PATH, idle_s, false);
    const auto app_idle = idle_cpu(d, MEWLARK_APP_PATH, idle_s, false);
    app_idle_all = app_idle;
    const auto loaded_idle = idle_cpu(d, MEWLARK_APP_PATH, idle_s, true);
    if (!base_idle || !app_idle || !loaded_idle) {
      std::puts("host_bench: a window never appeared or a relay run failed");
      return 1;
    }
    const auto idle_row = [&](int order, const char* what, const Idle& idle) {
      bench::report({.order = order,
                     .what = bench::text(what, idle_s),
                     .baseline = bench::text("bare WebKit window: %.2f%%", base_idle->percent),
                     .median = bench::text("%.2f%% of a core%s%s", idle.percent,
                                           idle.page ? "" : ", but no web process ran",
                                           idle.settled && base_idle->settled ? ""
                                                                              : ", but a page was still starting when measured"),
                     .ratio = bench::fmt_ratio(idle.percent / std::max(base_idle->percent, 0.01)),
                     .goal = bench::text("<= %.1f%% absolute", kIdleGoalPercent),
                     .holds = idle.page && idle.percent <= kIdleGoalPercent && possible_cpu(idle.percent)});
    };
    idle_row(30, "idle CPU over %d s, real page, bar collapsed (app + its WebKit processes)", *app_idle);
    idle_row(31, "idle CPU over %d s, with 20,000 Codex rollouts and 50 sessions", *loaded_idle);
  }
  const auto& app_idle = working_only ? app_idle_alone : app_idle_all;
  if (!app_idle) {
    std::puts("host_bench: a window never appeared");
    return 1;
  }
  if (!working_only) {
    bench::report({.order = 35,
                   .what = bench::text("hook event to card painted, from the relay's exit to the page's report of the "
                                       "frame that shows it (real app, median of %zu after each start's first card)",
                                       paint_ms.size()),
                   .baseline = "-",
                   .median = paint_ms.empty() ? std::string("no report from the page")
                                              : bench::text("%.1f ms (max %.1f)", bench::median(paint_ms),
                                                            *std::max_element(paint_ms.begin(), paint_ms.end())),
                   .ratio = "-",
                   .goal = "<= 50 ms",
                   .holds = !paint_ms.empty() && bench::median(paint_ms) <= 50});
  }

  // Agents at work: the bar's stepping cats against the bare window stepping the same sprite on
  // the same clock, compositing off (the engine's floor for the picture) and on (the mode a
  // transparent bar runs in), measured in this run.
  const auto floor1 = bare_sprites(d, 1, false, idle_s);
  const auto composited1 = bare_sprites(d, 1, true, idle_s);
  const auto one = working_app(d, 1, false, idle_s);
  const auto floor5 = bare_sprites(d, 5, false, idle_s, 584, 400);
  const auto five = working_app(d, 5, true, idle_s);
  // Opening and closing the bar: the page draws the cats while the layout moves and hands them to
  // the host once it rests; against the same run with the page drawing every step.
  const auto toggled = working_app(d, 5, false, idle_s, 3);
  const auto toggled_page = working_app(d, 5, false, idle_s, 3, {"MEWLARK_HOST_SPRITES=0"});
  // A permission request waiting in the bar: the badge pulses with the cat for as long as the user
  // is away, against the same bare window as one working agent.
  const auto waiting = working_app(d, 1, false, idle_s, 0, {}, true);
  const auto waiting_open = working_app(d, 1, true, idle_s, 0, {}, true);
  if (!floor1 || !composited1 || !one || !floor5 || !five || !toggled || !toggled_page || !waiting || !waiting_open) {
    std::puts("host_bench: a window never appeared or a relay run failed");
    return 1;
  }
  const auto working_row = [&](int order, std::string what, const Steady& app, const Steady& floor,
                               std::string baseline, double goal) {
    const double ratio = app.percent / std::max(floor.percent, 0.01);
    std::string median = bench::text("%.2f%% of a core", app.percent);
    if (!app.page) median += ", but no web process ran";
    if (!app.shown) median += ", but the bar was not in the state asked for";
    if (!app.settled || !floor.settled) median += ", but a page was still starting when measured";
    bench::report({.order = order,
                   .what = std::move(what),
                   .baseline = std::move(baseline),
                   .median = median,
                   .ratio = bench::fmt_ratio(ratio),
                   .goal = bench::text("<= %.1fx", goal),
                   .holds = app.page && app.shown && ratio <= goal && possible_cpu(app.percent) &&
                            possible_cpu(floor.percent)});
  };
  working_row(36, bench::text("CPU over %d s, one working session, bar collapsed (app + its WebKit processes)", idle_s),
              *one, *floor1,
              bench::text("bare window stepping one 23 px sprite every 160 ms, compositing off: %.2f%% (on: %.2f%%; "
                          "idle app: %.2f%%)",
                          floor1->percent, composited1->percent, app_idle->percent),
              1.2);
  working_row(37, bench::text("CPU over %d s, five working sessions, bar expanded", idle_s), *five, *floor5,
              bench::text("bare window stepping five sprites, compositing off: %.2f%%", floor5->percent), 1.5);
  working_row(39, bench::text("CPU over %d s, five working sessions, bar opened and closed every 3 s", idle_s), *toggled,
              *toggled_page, bench::text("the same with the page drawing every sprite: %.2f%%", toggled_page->percent),
              1.5);
  const std::string bare1 = bench::text("bare window stepping one 23 px sprite every 160 ms, compositing off: %.2f%%",
                                        floor1->percent);
  working_row(40, bench::text("CPU over %d s, one session with a permission request waiting, bar collapsed", idle_s),
              *waiting, *floor1, bare1, 1.2);
  working_row(41, bench::text("CPU over %d s, one session with a permission request waiting, bar open", idle_s),
              *waiting_open, *floor1, bare1, 1.2);
  const double idle_pss = app_idle->pss;
  bench::report({.order = 38,
                 .what = "total PSS, bar with one working session's card, collapsed",
                 .baseline = bench::text("idle bar: %.0f MiB (own %.0f)", idle_pss, app_idle->own_pss),
                 .median = bench::text("%.0f MiB (own %.0f)", one->pss, one->own_pss),
                 .ratio = bench::fmt_ratio(one->pss / std::max(idle_pss, 1.0)),
                 .goal = "<= 1.10x",
                 .holds = one->pss <= idle_pss * 1.10});
  return 0;
}
