#include "mewlark/platform/consoles_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
  return std::unique_ptr<HeldTerminalDevice>(new HeldTerminalDevice(fd, static_cast<uint64_t>(st.st_rdev)));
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

void hand_over_terminal_writes(std::chrono::milliseconds limit) {
  struct Pending {
    int fd;
    const char* data;
    size_t size;
  };
  std::vector<Pending> pending;
  std::vector<int> keep;
  std::lock_guard lock(rests_lock());
  for (const auto& [device, rest] : rests())
    if (rest.fd >= 0 && !rest.bytes.empty()) {
      pending.push_back({rest.fd, rest.bytes.data(), rest.bytes.size()});
      keep.push_back(rest.fd);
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
  // ends once every terminal took its rest or has gone, or when the time is up.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::setsid();
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  close_all_but(keep);
  for (;;) {
    size_t open = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      polls[i] = {pending[i].size > 0 ? pending[i].fd : -1, POLLOUT, 0};
      open += pending[i].size > 0;
    }
    if (open == 0) break;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = until_ms - (now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
    if (left <= 0) break;
    if (::poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].size == 0 || polls[i].revents == 0) continue;
      if (polls[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        pending[i].size = 0;
        continue;
      }
      const ssize_t n = ::write(pending[i].fd, pending[i].data, pending[i].size);
      if (n > 0) {
        pending[i].data += n;
        pending[i].size -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        pending[i].size = 0;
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
