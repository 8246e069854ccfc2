#include "mewlark/host/crash_restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <glib.h>

extern char** environ;

namespace mewlark::host {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// The note a crashed run leaves for the next: "<restarts in a row>:<signal>".
constexpr std::string_view kNoteVariable = "MEWLARK_CRASH_RESTART";
constexpr size_t kAltStackBytes = 64 * 1024;

// Everything the handler needs, made before any crash: a handler may not allocate, lock or read
// files, only make the few calls that are safe in a signal handler.
struct Prepared {
  std::string program;            // this program's file
  std::vector<std::string> args;  // its command line as it was started
  std::vector<std::string> env;   // its environment as it was started, without a note
  std::vector<char*> argv, envp;  // pointing into the above; envp's last entry before the null is `note`
  char note[96] = {};
  timespec started{};
  unsigned in_a_row = 0;
  int highest_fd = 1024;  // for systems without close_range
};

Prepared* g_prepared = nullptr;
std::atomic<pid_t> g_crashing_thread{0};
std::atomic<bool> g_ending{false};

// --- what the handler may call --------------------------------------------------------------

size_t text_length(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

void say(const char* text) { (void)!::write(STDERR_FILENO, text, text_length(text)); }

// Writes `value` in decimal at `out`, returning the end.
char* put_number(char* out, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *out++ = digits[--n];
  return out;
}

void say_number_line(const char* before, unsigned long value, const char* after) {
  char line[160];
  char* end = line;
  for (const char* p = before; *p && end < line + 100; ++p) *end++ = *p;
  end = put_number(end, value);
  for (const char* p = after; *p && end < line + sizeof line - 1; ++p) *end++ = *p;
  (void)!::write(STDERR_FILENO, line, static_cast<size_t>(end - line));
}

// The default action of the signal: the process ends as it would have without us.
[[noreturn]] void let_crash_through(int number) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(number, &plain, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  // A signal that could be blocked or ignored by now: end the same way regardless.
  ::_exit(128 + number);
}

// Every descriptor but the standard streams is closed by the exec: the relays' connections end,
// and so do the display, the bus and the web processes' channels.
void close_all_on_exec(int highest_fd) {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < highest_fd; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void on_crash(int number, siginfo_t*, void*) {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t none = 0;
  if (!g_crashing_thread.compare_exchange_strong(none, self)) {
    // A crash inside the handler itself ends the process; another thread crashing meanwhile waits
    // for the exec, which ends it too.
    if (none == self) let_crash_through(number);
    for (;;) ::pause();
  }
  if (g_ending) let_crash_through(number);
  Prepared& prepared = *g_prepared;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ran_for = std::chrono::milliseconds((now.tv_sec - prepared.started.tv_sec) * 1000 +
                                                 (now.tv_nsec - prepared.started.tv_nsec) / 1000000);
  const unsigned next = CrashRestartPolicy::after_crash(prepared.in_a_row, ran_for);
  if (next == 0) {
    say_number_line("mewlark-app: crashed again right after starting (signal ", static_cast<unsigned long>(number),
                    "); not starting again\n");
    let_crash_through(number);
  }
  char* end = prepared.note;
  for (char c : kNoteVariable) *end++ = c;
  *end++ = '=';
  end = put_number(end, next);
  *end++ = ':';
  end = put_number(end, static_cast<unsigned long>(number));
  *end = '\0';
  say_number_line("mewlark-app: crashed (signal ", static_cast<unsigned long>(number), "); starting again\n");

  close_all_on_exec(prepared.highest_fd);
  ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
  ::execve("/proc/self/exe", prepared.argv.data(), prepared.envp.data());
  say("mewlark-app: could not start again after a crash\n");
  let_crash_through(number);
}

// --- before any crash ---------------------------------------------------------------------

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

// The program's file as it is now: an update that replaced it runs the new one. A program whose
// file is gone runs again from the process's own image.
std::string own_program() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || exe.string().ends_with(" (deleted)")) return "/proc/self/exe";
  return exe.string();
}

std::optional<CrashNote> parse_note(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  CrashNote note;
  const auto count = std::from_chars(text.data(), text.data() + colon, note.in_a_row);
  const auto signal = std::from_chars(text.data() + colon + 1, text.data() + text.size(), note.signal);
  if (count.ec != std::errc() || count.ptr != text.data() + colon || signal.ec != std::errc() ||
      signal.ptr != text.data() + text.size())
    return std::nullopt;
  return note;
}

}  // namespace

std::optional<CrashNote> take_crash_note() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const std::string name(kNoteVariable);
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  auto note = parse_note(value);
  ::unsetenv(name.c_str());
  return note;
}

void restart_on_crash(const std::optional<CrashNote>& note) {
  if (g_prepared) return;
  auto* prepared = new Prepared;  // kept for the life of the process: the handler may run at any time
  prepared->program = own_program();
  prepared->args = own_command_line();
  if (prepared->args.empty()) prepared->args.push_back(prepared->program);
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kNoteVariable) + "=")) prepared->env.emplace_back(*entry);
  }
  for (auto& arg : prepared->args) prepared->argv.push_back(arg.data());
  prepared->argv.push_back(nullptr);
  for (auto& entry : prepared->env) prepared->envp.push_back(entry.data());
  prepared->envp.push_back(prepared->note);
  prepared->envp.push_back(nullptr);
  prepared->in_a_row = note ? note->in_a_row : 0;
  ::clock_gettime(CLOCK_MONOTONIC, &prepared->started);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    prepared->highest_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  g_prepared = prepared;

  // A crash of the main thread's stack (too deep a recursion) is handled on a stack of its own.
  stack_t alternate{};
  alternate.ss_sp = new char[kAltStackBytes];
  alternate.ss_size = kAltStackBytes;
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int number : kCrashSignals) ::sigaddset(&action.sa_mask, number);
  for (int number : kCrashSignals) ::sigaction(number, &action, nullptr);
}

void stop_restarting_on_crash() { g_ending = true; }

unsigned end_inherited_children() {
  const pid_t self = ::getpid();
  unsigned ended = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const std::string_view rest = std::string_view(line).substr(close + 4);  // past ") S "
    pid_t parent = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc() || parent != self) continue;
    // The web engine's processes lost their channel with the crashed run; one that was stopped
    // would never notice. Anything else the crashed run started (a terminal, a browser) is the
    // user's and only reaped once it ends.
    if (std::string_view(line).substr(open + 1, close - open - 1).starts_with("WebKit")) {
      ::kill(pid, SIGKILL);
      ++ended;
    }
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  }
  return ended;
}

std::string crash_signal_name(int number) {
  switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal " + std::to_string(number);
  }
}

}  // namespace mewlark::host
