#include "mewlark/platform/consoles_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mewlark/base/env.h"
#include "x11_display.h"

namespace mewlark::platform {
namespace {

// The terminal emulator's window as it announces itself in WINDOWID.
std::optional<uint64_t> windowid() {
  auto value = env_nonempty("WINDOWID");
  if (!value) return std::nullopt;
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), id);
  if (ec != std::errc() || ptr != value->data() + value->size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string> LinuxConsoles::console_title() {
  auto id = windowid();
  if (!id) return std::nullopt;
  return x11::window_title(*id);
}

bool LinuxConsoles::set_console_title(std::string_view title) {
  std::string seq = "\x1b]0;";
  seq.append(title).push_back('\x07');
  // A title is worth no wait: a stopped terminal must not hold the agent's hook. Nor is it
  // dropped: it replaces the stamp of an earlier session, which would otherwise stay, so it
  // follows once the terminal takes output again.
  auto device = HeldTerminalDevice::open("/dev/tty");
  return device && device->write_or_follow(seq) == TerminalDeviceWrite::Written;
}

std::optional<WindowHandle> LinuxConsoles::console_window() {
  auto id = windowid();
  if (!id) return std::nullopt;
  if (!x11::window_exists(*id)) return std::nullopt;
  return static_cast<WindowHandle>(*id);
}

ConsoleWrite LinuxConsoles::write_output(std::string_view bytes) {
  // Never a blocking write: a terminal whose output is stopped (Ctrl+S) or that nobody reads would
  // hold the relay, and with it the agent, for as long as it stays so.
  ConsoleWrite w;
  const TerminalDeviceWrite outcome = write_terminal_device("/dev/tty", bytes, &w.written);
  w.opened = outcome != TerminalDeviceWrite::NotTerminal;
  w.ok = outcome == TerminalDeviceWrite::Written || w.written > 0;
  return w;
}

namespace {

// The rests of sequences that terminals took only in part, by terminal (device number), each
// finished by a thread of its own that holds the terminal; later writes to such a terminal are
// queued behind its rest. The lock covers the queue and the writes from it, which never wait (the
// terminals are written without blocking); the waits for room are outside it. Both live as long
// as the process (a finishing thread may still run while the program exits).
struct Rest {
  int fd = -1;  // the terminal, held by the thread that finishes the rest
  std::string bytes;
};
std::mutex& rests_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<uint64_t, Rest>& rests() {
  static auto* queued = new std::map<uint64_t, Rest>;
  return *queued;
}
// Set once the rests went to a process of their own (hand_over_terminal_writes): the threads
// write nothing more.
bool handed_over = false;

bool queued_behind_rest(uint64_t device, std::string_view bytes) {
  std::lock_guard lock(rests_lock());
  auto it = rests().find(device);
  if (it == rests().end()) return false;
  it->second.bytes.append(bytes);
  return true;
}

enum class Step { Done, Waiting, Gone };

// Writes what the terminal takes of `rest` now, dropping what went.
Step write_some(int fd, std::string& rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Step::Waiting;
    return Step::Gone;
  }
  return Step::Done;
}

// Waits (at most `ms`) for the terminal to take output; false once it has hung up.
bool wait_writable(int fd, int ms) {
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, ms) < 0 && errno != EINTR) return false;
  return (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// Writes the terminal's queued rest, and whatever was queued behind it, as the terminal takes
// them; ends once all went, the terminal has gone or the rests were handed over. Owns `fd`.
void finish_rests(int fd, uint64_t device) {
  for (;;) {
    Step step;
    {
      std::lock_guard lock(rests_lock());
      if (handed_over) return;  // the descriptor goes with the process that took the rests over
      auto it = rests().find(device);
      step = write_some(fd, it->second.bytes);
      if (step != Step::Waiting) {
        rests().erase(it);
        break;
      }
    }
    const bool gone = !wait_writable(fd, 200);
    // A terminal may report room while another writer holds it: never a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gone) {
      std::lock_guard lock(rests_lock());
      if (handed_over) return;
      rests().erase(device);
      break;
    }
  }
  ::close(fd);
}

// Hands the rest to a thread of its own, holding the terminal, and queues later writes behind it.
void finish_later(int fd, uint64_t device, std::string rest) {
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return;
  {
    std::lock_guard lock(rests_lock());
    auto [it, fresh] = rests().try_emplace(device);
    it->second.bytes.insert(0, rest);
    if (!fresh) {
      ::close(held);
      return;
    }
    it->second.fd = held;
  }
  std::thread(finish_rests, held, device).detach();
}

// Closes every descriptor but those of `keep` (in ascending order).
// Safe after a fork; a kernel without close_range has them closed one by one.
void close_all_but(const std::vector<int>& keep) {
  const auto close_between = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  unsigned from = 0;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) close_between(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_between(from, ~0U);
}

}  // namespace

std::unique_ptr<HeldTerminalDevice> HeldTerminalDevice::open(const std::string& path) {
  // Opening without O_NONBLOCK could already wait (a serial line without carrier).
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (!::isatty(fd) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  // "/dev/tty" is one device for every terminal: the terminal behind it is asked for its own.
  uint64_t device = static_cast<uint64_t>(st.st_rdev);
  if (unsigned int real = 0; ::ioctl(fd, TIOCGDEV, &real) == 0) device = real;
  return std::unique_ptr<HeldTerminalDevice>(new HeldTerminalDevice(fd, device));
}

HeldTerminalDevice::~HeldTerminalDevice() { ::close(fd_); }

TerminalDeviceWrite HeldTerminalDevice::write(std::string_view bytes, size_t* written) {
  if (written) *written = 0;
  if (bytes.empty()) return TerminalDeviceWrite::Written;
  if (queued_behind_rest(device_, bytes)) return TerminalDeviceWrite::Written;
  // All of it in one call: no other writer's output lands inside what one write takes.
  ssize_t n = 0;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return TerminalDeviceWrite::Busy;
  if (n < 0) return TerminalDeviceWrite::Failed;
  std::string rest(bytes.substr(static_cast<size_t>(n)));
  // The terminal took a part: its rest gets a short moment here, then follows from a thread.
  constexpr int kRestWaitMs = 10;
  constexpr int kRestWaits = 5;
  for (int i = 0; i < kRestWaits && !rest.empty(); ++i) {
    if (write_some(fd_, rest) == Step::Gone) {
      if (written) *written = bytes.size() - rest.size();
      return TerminalDeviceWrite::Failed;
    }
    if (!rest.empty() && !wait_writable(fd_, kRestWaitMs)) break;
  }
  if (written) *written = bytes.size() - rest.size();
  if (!rest.empty()) finish_later(fd_, device_, std::move(rest));
  return TerminalDeviceWrite::Written;
}

TerminalDeviceWrite HeldTerminalDevice::write_or_follow(std::string_view bytes) {
  const TerminalDeviceWrite outcome = write(bytes);
  if (outcome != TerminalDeviceWrite::Busy) return outcome;
  finish_later(fd_, device_, std::string(bytes));
  return TerminalDeviceWrite::Written;
}

namespace {

// The spool of a terminal's newest bytes while its finishing process waits: "<realtime ns>\n" and
// the bytes, in `folder`/title-<device>; its lock, held by that process, title-<device>.lock.
std::string spool_path(const std::string& folder, uint64_t device) {
  return folder + "/title-" + std::to_string(device);
}

int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Leaves the bytes for the process that finishes the terminal, replacing older ones.
void leave_in_spool(const std::string& folder, uint64_t device, int64_t at, const std::string& bytes) {
  const std::string target = spool_path(folder, device);
  const std::string part = target + "." + std::to_string(::getpid()) + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(at) + "\n" + bytes;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole || ::rename(part.c_str(), target.c_str()) != 0) ::unlink(part.c_str());
}

// What the finishing process needs of one terminal, prepared before the fork (it allocates
// nothing after it).
struct Finishing {
  int fd;
  const char* data;
  size_t size;
  int lock = -1;               // the terminal's lock file, held while this runs (-1: none)
  bool active = true;
  int64_t last_ns = 0;         // when the bytes written last were handed over
  std::string spool;           // empty: no spool
  std::string taken;           // where a claimed spool is read from
  std::vector<char> buffer;    // a claimed spool's bytes
};

constexpr size_t kSpoolCap = 64 * 1024;

// After a fork: takes the terminal's spool when one is there, and its bytes when they are newer
// than the last written. False when there was none.
bool claim_spool(Finishing& f) {
  if (f.spool.empty() || ::rename(f.spool.c_str(), f.taken.c_str()) != 0) return false;
  const int fd = ::open(f.taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::unlink(f.taken.c_str());
  if (fd < 0) return true;
  struct stat st {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, f.buffer.data(), f.buffer.size());
  ::close(fd);
  if (n <= 0) return true;
  int64_t at = 0;
  ssize_t i = 0;
  for (; i < n && f.buffer[static_cast<size_t>(i)] >= '0' && f.buffer[static_cast<size_t>(i)] <= '9'; ++i)
    at = at * 10 + (f.buffer[static_cast<size_t>(i)] - '0');
  if (i >= n || f.buffer[static_cast<size_t>(i)] != '\n' || at <= f.last_ns) return true;
  f.last_ns = at;
  f.data = f.buffer.data() + i + 1;
  f.size = static_cast<size_t>(n - i - 1);
  return true;
}

// After a fork, for a terminal whose bytes have all gone: what was left for it since, or else its
// lock given back. A spool that comes just after the lock went back is taken up again while the
// lock can be had; otherwise the process that holds it now takes it.
void refill(Finishing& f) {
  if (claim_spool(f)) return;
  if (f.lock >= 0) {
    ::flock(f.lock, LOCK_UN);
    if (::access(f.spool.c_str(), F_OK) == 0 && ::flock(f.lock, LOCK_EX | LOCK_NB) == 0) return;
  }
  f.active = false;
}

}  // namespace

void hand_over_terminal_writes(std::chrono::milliseconds limit, const std::string& spool_folder) {
  std::vector<Finishing> pending;
  std::vector<int> keep;
  std::lock_guard lock(rests_lock());
  const int64_t now_ns = realtime_ns();
  for (const auto& [device, rest] : rests()) {
    if (rest.fd < 0 || rest.bytes.empty()) continue;
    Finishing f{.fd = rest.fd, .data = rest.bytes.data(), .size = rest.bytes.size()};
    f.last_ns = now_ns;
    if (!spool_folder.empty()) {
      f.spool = spool_path(spool_folder, device);
      f.taken = f.spool + "." + std::to_string(::getpid()) + ".taken";
      f.lock = ::open((f.spool + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    // One finishing process a terminal: it holds the terminal's lock for as long as it runs.
    if (f.lock >= 0 && ::flock(f.lock, LOCK_EX | LOCK_NB) != 0) {
      leave_in_spool(spool_folder, device, now_ns, rest.bytes);
      // The one that held it may have ended just now, before it looked for the spool.
      if (::flock(f.lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(f.lock);
        continue;
      }
      f.size = 0;  // its bytes are in the spool now
      f.last_ns = now_ns - 1;
    }
    if (!f.spool.empty()) f.buffer.resize(kSpoolCap);
    keep.push_back(rest.fd);
    if (f.lock >= 0) keep.push_back(f.lock);
    pending.push_back(std::move(f));
  }
  if (pending.empty()) return;
  std::ranges::sort(keep);
  std::vector<pollfd> polls(pending.size());
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t until_ms = now.tv_sec * 1000 + now.tv_nsec / 1'000'000 + limit.count();
  // The hang-up that a session leader's exit sends its terminal's foreground group must not reach
  // the child before it has left that group: it is held from before the fork until the child has
  // left the session and ignores it (a relay that is its session's leader ends at once).
  sigset_t hang_up, previous;
  ::sigemptyset(&hang_up);
  ::sigaddset(&hang_up, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hang_up, &previous);
  const pid_t child = ::fork();
  if (child != 0) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child > 0) handed_over = true;
    return;
  }
  // The child: only calls that are safe after a fork of a threaded program. It leaves the agent's
  // session (no signal of its terminal reaches it, and it holds none of the agent's pipes) and
  // ends once every terminal took its rest (and what later programs left for it) or has gone, or
  // when the time is up.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::setsid();
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  close_all_but(keep);
  for (;;) {
    size_t open = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      Finishing& f = pending[i];
      if (f.active && f.size == 0) refill(f);
      polls[i] = {f.active && f.size > 0 ? f.fd : -1, POLLOUT, 0};
      open += f.active && f.size > 0;
    }
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = until_ms - (now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
    if (left <= 0 || std::ranges::none_of(pending, &Finishing::active)) break;
    if (open == 0) continue;  // an older spool was passed over: look again
    if (::poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < pending.size(); ++i) {
      Finishing& f = pending[i];
      if (!f.active || f.size == 0 || polls[i].revents == 0) continue;
      if (polls[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        f.active = false;
        continue;
      }
      const ssize_t n = ::write(f.fd, f.data, f.size);
      if (n > 0) {
        f.data += n;
        f.size -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        f.active = false;
      }
    }
    // A terminal may report room while another writer holds it: never a busy loop.
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

TerminalDeviceWrite write_terminal_device(const std::string& path, std::string_view bytes, size_t* written) {
  if (written) *written = 0;
  auto device = HeldTerminalDevice::open(path);
  if (!device) return TerminalDeviceWrite::NotTerminal;
  return device->write(bytes, written);
}

size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > utf8.size()) len = 1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace mewlark::platform

namespace mewlark {
platform::Consoles& DefaultBackend<platform::Consoles>::instance() {
  static platform::LinuxConsoles backend;
  return backend;
}
}  // namespace mewlark
