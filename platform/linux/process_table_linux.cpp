/*
 * Answers questions about processes by reading /proc afresh at each call, so two answers about one
 * pid may come from different moments, or from different processes if the pid was reused. Most
 * numbers come from the stat line, which read_stat splits once per call for entry, groups,
 * parent_of and the time queries. A process that cannot be read gives an empty result, not an
 * error. Only the boot time and the tick rate are kept between calls. To follow one process
 * despite pid reuse, watch holds a pidfd, while process_identity records start time and program
 * for a later comparison.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"
#include "mewlark/platform/process_table_linux.h"

namespace mewlark::platform {

namespace {

std::string proc_path(Pid pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// For the files that can outgrow a small buffer: cmdline, environ and /proc/stat. 4 MiB is the
// limit handed to read_file.
std::optional<std::string> slurp(const std::string& path) {
  auto content = read_file(path, 4 * 1024 * 1024);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// A /proc status file, read whole. These are produced in one go, so a read that leaves room in
// the buffer has reached the end: one read instead of two per file, which adds up over a walk of
// every process (and the hook relay walks its chain on every event).
std::optional<std::string> read_proc_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[2048];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A process can end between the open and the read; the text read so far is then dropped, not
    // returned in part.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
    // A 300-byte file takes one read; one of exactly 2048 bytes takes a second, which returns 0. A
    // long file stops after the 33rd full buffer, so at most 67584 bytes come back.
    if (static_cast<size_t>(n) < sizeof buf || out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return out;
}

// Fields of /proc/<pid>/stat after the parenthesised command name (which may hold blanks and
// parentheses itself, so the last ')' is the separator). fields[0] is the state (field 3).
struct StatLine {
  std::string comm;
  // fields[n] is field n + 3 in the kernel's numbering: the parent (field 4) is fields[1], the
  // start time (field 22) is fields[19].
  std::vector<std::string> fields;
};

// For "42 (a) b) S 1 ..." the first '(' and the last ')' give comm "a) b", and fields begins with
// "S", "1".
std::optional<StatLine> read_stat(Pid pid) {
  auto text = read_proc_small(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  size_t open = text->find('(');
  size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  const std::string_view rest = std::string_view(*text).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    // The line's final newline leaves an empty piece at the end, which must not be counted as a
    // field.
    if (j > i) line.fields.emplace_back(rest.substr(i, j - i));
    i = j;
  }
  // The callers index up to fields[19] without a check of their own; lowering this bound would let
  // them read past the end.
  if (line.fields.size() < 20) return std::nullopt;
  return line;
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink writes no final NUL, so the length comes from n alone. A target longer than 4095
  // bytes is cut.
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  // A replaced or deleted executable reads "path (deleted)".
  static constexpr std::string_view kDeleted = " (deleted)";
  // Applies to each link read here: exe, cwd and the entries of fd.
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// Read once, at the first call. "btime 1700000000" is in seconds and becomes 1700000000000.
int64_t boot_time_ms() {
  static const int64_t boot = [] {
    const auto text = slurp("/proc/stat");
    if (!text) return int64_t{0};
    for (std::string_view line : lines_of(*text))
      if (line.starts_with("btime "))
        return static_cast<int64_t>(std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10)) * 1000;
    // With 0, start_time_ms counts from boot instead of from the epoch; its values still tell
    // processes apart within one boot.
    return int64_t{0};
  }();
  return boot;
}

// The result is above zero in both cases, as the time conversions divide by it.
int64_t ticks_per_second() {
  static const int64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{100};
  }();
  return hz;
}

// A NUL ends a part, so "ls\0-l\0\0" gives "ls", "-l" and an empty argument, with no extra part
// after the last NUL. Text without a final NUL still yields its last part.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<ProcessEntry> LinuxProcessTable::entry(Pid pid) const {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  // A zombie (or one being reaped) has ended: only its parent has yet to collect its status.
  if (stat->fields[0] == "Z" || stat->fields[0] == "X" || stat->fields[0] == "x") return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = static_cast<Pid>(std::strtoul(stat->fields[1].c_str(), nullptr, 10));
  // Field 9 (flags): PF_KTHREAD marks a kernel thread, whose executable link cannot be read.
  constexpr unsigned long kKernelThread = 0x00200000;
  e.kernel_thread = (std::strtoul(stat->fields[6].c_str(), nullptr, 10) & kKernelThread) != 0;
  // Must come before the link is read: the name of a kernel thread can only be its comm.
  if (e.kernel_thread) {
    e.name = stat->comm;
    return e;
  }
  if (auto exe = read_link(proc_path(pid, "exe"))) {
    size_t slash = exe->rfind('/');
    e.name = slash == std::string::npos ? *exe : exe->substr(slash + 1);
  }
  // The kernel cuts comm to 15 characters and a process can change its own, so it serves only when
  // the link gives no name, for instance when another user's process may not be inspected.
  if (e.name.empty()) e.name = stat->comm;
  return e;
}

// Not one instant: a process that ends between the listing and its own read is left out. If /proc
// cannot be opened the list is empty.
std::vector<ProcessEntry> LinuxProcessTable::snapshot() const {
  std::vector<ProcessEntry> out;
  for (Pid pid : pids().value_or(std::vector<Pid>{}))
    if (auto e = entry(pid)) out.push_back(std::move(*e));
  return out;
}

std::optional<std::vector<Pid>> LinuxProcessTable::pids() const {
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  std::vector<Pid> out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    // The whole name must be a number: "123" is kept, while "self" and "loadavg" stop at their
    // first letter and are skipped.
    if (!end || *end != '\0' || pid == 0) continue;
    out.push_back(static_cast<Pid>(pid));
  }
  ::closedir(dir);
  return out;
}

// Two equal marks suggest that no process or thread was created in between. Pids wrap round, so a
// later mark can be lower; compare for equality, not order.
std::optional<uint64_t> LinuxProcessTable::creation_mark() const {
  // "0.00 0.01 0.05 1/123 4567": the last field is the most recently allocated pid.
  const auto text = read_proc_small("/proc/loadavg");
  if (!text) return std::nullopt;
  std::string_view line(*text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view last = line.substr(space + 1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
  // The last field must be digits to its end, so a half-read or differently shaped line gives no
  // mark.
  if (ec != std::errc() || end != last.data() + last.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> LinuxProcessTable::start_time_ms(Pid pid) const {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  // Field 22 (starttime) in clock ticks since boot.
  int64_t ticks = std::strtoll(stat->fields[19].c_str(), nullptr, 10);
  // Multiplying first keeps the part below a second: 250 ticks at 100 per second add 2500 ms,
  // where dividing first would add 2000.
  return boot_time_ms() + ticks * 1000 / ticks_per_second();
}

// User and system time together, without that of child processes: 30 and 12 ticks at 100 per
// second make 420 ms.
std::optional<uint64_t> LinuxProcessTable::cpu_time_ms(Pid pid) const {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  // Fields 14 and 15 (utime, stime).
  uint64_t ticks = std::strtoull(stat->fields[11].c_str(), nullptr, 10) +
                   std::strtoull(stat->fields[12].c_str(), nullptr, 10);
  return ticks * 1000 / static_cast<uint64_t>(ticks_per_second());
}

std::optional<uint64_t> LinuxProcessTable::run_queue_wait_ms(Pid pid) const {
  // "<time on a processor> <time waiting for one> <slices>", in nanoseconds.
  auto text = read_proc_small(proc_path(pid, "schedstat"));
  if (!text) return std::nullopt;
  const char* at = text->c_str();
  char* end = nullptr;
  (void)std::strtoull(at, &end, 10);
  // strtoull leaves end at the start when it finds no digits; this tells a missing number from a
  // real 0.
  if (end == at) return std::nullopt;
  at = end;
  const uint64_t waited_ns = std::strtoull(at, &end, 10);
  if (end == at) return std::nullopt;
  // Rounded down: 2999999 ns gives 2 ms.
  return waited_ns / 1'000'000;
}

// A readable but empty cmdline, as kernel threads have, gives an empty list; null means the file
// could not be read.
std::optional<std::vector<std::string>> LinuxProcessTable::command_line(Pid pid) const {
  auto text = slurp(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  return split_nul(*text);
}

// environ shows the environment the program was started with, so a variable the process set later
// is usually not seen. Null stands both for an unset variable and for an unreadable process; a
// variable set to nothing gives an empty string.
std::optional<std::string> LinuxProcessTable::environment_variable(Pid pid,
                                                                   const std::string& name) const {
  auto text = slurp(proc_path(pid, "environ"));
  if (!text) return std::nullopt;
  // With the '=' in the prefix, asking for HOME does not match HOMEPAGE=x.
  const std::string prefix = name + "=";
  for (auto& entry : split_nul(*text))
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return std::nullopt;
}

std::optional<std::string> LinuxProcessTable::executable_path(Pid pid) const {
  return read_link(proc_path(pid, "exe"));
}

std::optional<std::string> LinuxProcessTable::working_directory(Pid pid) const {
  return read_link(proc_path(pid, "cwd"));
}

namespace {

// True when any of the pidfds is readable, that is, its process has ended; a failed look counts as
// ended (the caller then reads the process again).
bool any_pidfd_ready(pollfd* probes, size_t count) {
  int ready;
  // A signal during the poll says nothing about the process; without the retry it would count as
  // an end.
  do {
    ready = ::poll(probes, count, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Owns the pidfd, hence no copies: two owners would close it twice. The pidfd stays with the
// process it was opened on, so a later process with the same pid does not affect ended().
class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { ::close(fd_); }
  PidfdWatch(const PidfdWatch&) = delete;
  PidfdWatch& operator=(const PidfdWatch&) = delete;

  bool ended() const override {
    pollfd probe{fd_, POLLIN, 0};
    return any_pidfd_ready(&probe, 1);
  }
  // Lent to any_ended for a shared poll; the watch still closes it.
  int descriptor() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Backend-neutral.
bool ProcessTable::is_own_process(Pid pid) const {
  const auto own = own_real_uid();
  // If our own uid is unknown the answer is false, and an unreadable uid of the other process
  // equals none, so doubt counts as not ours.
  return own && real_uid(pid) == own;
}

std::optional<ProcessIdentity> process_identity(const ProcessTable& table, Pid pid) {
  auto entry = table.entry(pid);
  if (!entry) return std::nullopt;
  // The start time may stay empty, and the entry's name stands in for an unreadable program path.
  // process_identity_mismatch has to cope with both.
  ProcessIdentity identity{pid, table.start_time_ms(pid), table.executable_path(pid).value_or(entry->name)};
  // Read again: the entry still stands for the process whose start time and program were read.
  if (!table.entry(pid)) return std::nullopt;
  return identity;
}

// Null means nothing differs. The end of the process is tested first, then the start time, then
// the program, so a reused pid is reported as such even when the program differs too.
std::optional<std::string> process_identity_mismatch(const ProcessTable& table, const ProcessIdentity& recorded) {
  const std::string who = "process " + std::to_string(recorded.pid);
  auto now = process_identity(table, recorded.pid);
  if (!now) return who + " has ended";
  // Skipped when no start time was recorded. When one was, a start time that cannot be read now
  // counts as different.
  if (recorded.start_ms && now->start_ms != recorded.start_ms) return who + " is another process now (its pid was reused)";
  // An exec keeps the pid and the start time, so only the program shows that the process now runs
  // something else.
  if (!recorded.program.empty() && now->program != recorded.program) return who + " now runs " + now->program;
  return std::nullopt;
}

// Works from a snapshot of all processes, so it costs a walk of the whole table; the Linux version
// falls back on it.
std::vector<Pid> ProcessTable::children(Pid pid) const {
  std::vector<Pid> out;
  for (const ProcessEntry& e : snapshot())
    if (e.parent_pid == pid && e.pid != pid) out.push_back(e.pid);
  return out;
}

// Watches with a descriptor share one poll, so the cost does not grow by a system call for each.
// The pointers must not be null, and an empty list gives false.
bool any_ended(std::span<const ProcessWatch* const> watches) {
  std::vector<pollfd> probes;
  probes.reserve(watches.size());
  for (const ProcessWatch* watch : watches) {
    // A watch without a descriptor is asked by itself, and its yes ends the search before the
    // poll.
    if (watch->descriptor() < 0) {
      if (watch->ended()) return true;
    } else {
      probes.push_back({watch->descriptor(), POLLIN, 0});
    }
  }
  return !probes.empty() && any_pidfd_ready(probes.data(), probes.size());
}

std::shared_ptr<ProcessWatch> LinuxProcessTable::watch(Pid pid) const {
  if (pid == 0) return nullptr;
  // Always close-on-exec. Fails for a pid that names no process (and on kernels before 5.3).
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return nullptr;
  // The watch takes over the descriptor, which is closed when the last shared owner lets go.
  return std::make_shared<PidfdWatch>(static_cast<int>(fd));
}

std::optional<std::vector<std::string>> LinuxProcessTable::open_files(Pid pid) const {
  const std::string dir_path = proc_path(pid, "fd");
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    // Keeps paths only: "socket:[123]" and "pipe:[45]" do not start with '/'. A descriptor closed
    // since the listing has no target and is skipped. A file opened twice is listed twice.
    if (auto target = read_link(dir_path + "/" + d->d_name); target && target->starts_with('/'))
      out.push_back(std::move(*target));
  }
  ::closedir(dir);
  return out;
}

namespace {

// The pseudo-terminal a stat's tty_nr names, when it exists as that device and belongs to us.
std::optional<std::string> own_pseudo_terminal(unsigned long tty_nr) {
  // The major number sits in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31. A tty_nr of
  // 34819 (0x8803) gives major 136 and minor 3, so /dev/pts/3.
  const unsigned major_number = (tty_nr >> 8) & 0xfff;
  const unsigned minor_number = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
  // Unix 98 pseudo-terminal slaves: majors 136 to 143, 256 minors each.
  if (major_number < 136 || major_number > 143) return std::nullopt;
  // Each further major continues the count by 256: major 137 with minor 5 is /dev/pts/261.
  const std::string path = "/dev/pts/" + std::to_string((major_number - 136) * 256 + minor_number);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  // The path was worked out from a number, so the device found there must carry that same number
  // before it is returned.
  if (st.st_rdev != makedev(major_number, minor_number) || st.st_uid != ::geteuid()) return std::nullopt;
  return path;
}

}  // namespace

// All values come from one read of stat, so they describe the same moment.
std::optional<ProcessGroups> LinuxProcessTable::groups(Pid pid) const {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  // Field 5 (pgrp), field 6 (session) and field 8 (tpgid, -1 without a controlling terminal).
  ProcessGroups groups;
  groups.process_group = static_cast<Pid>(std::strtoul(stat->fields[2].c_str(), nullptr, 10));
  groups.session = static_cast<Pid>(std::strtoul(stat->fields[3].c_str(), nullptr, 10));
  const long foreground = std::strtol(stat->fields[5].c_str(), nullptr, 10);
  // Parsed as signed, so that -1 leaves the foreground group unset instead of becoming a huge pid.
  if (foreground > 0) groups.terminal_foreground_group = static_cast<Pid>(foreground);
  const unsigned long tty_nr = std::strtoul(stat->fields[4].c_str(), nullptr, 10);
  groups.terminal_device = own_pseudo_terminal(tty_nr);
  // Kept even when terminal_device is empty, as for a console or another user's terminal.
  groups.terminal_number = tty_nr;
  // Field 3: "T" stopped by a signal or job control, "t" stopped by a tracer.
  groups.stopped = stat->fields[0] == "T" || stat->fields[0] == "t";
  return groups;
}

// Unlike entry, it does not look at the state, so it still answers for a zombie.
std::optional<Pid> LinuxProcessTable::parent_of(Pid pid) const {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return static_cast<Pid>(std::strtoul(stat->fields[1].c_str(), nullptr, 10));
}

std::vector<Pid> LinuxProcessTable::children(Pid pid) const {
  // Each thread lists the children it started; a terminal may start them from any thread.
  const std::string tasks = proc_path(pid, "task");
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return {};
  std::vector<Pid> out;
  bool complete = true;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    auto text = read_proc_small(tasks + "/" + d->d_name + "/children");
    // A thread may end during the walk, or the kernel may not offer this file. A partial list
    // would look complete, so it is given up for the full scan below.
    if (!text) {
      complete = false;
      break;
    }
    for (const char* at = text->c_str(); *at;) {
      char* end = nullptr;
      const unsigned long child = std::strtoul(at, &end, 10);
      // For "12 15 " the loop adds 12 and 15, then finds no digits after the last blank and stops.
      if (end == at) break;
      if (child != 0) out.push_back(static_cast<Pid>(child));
      at = end;
    }
  }
  ::closedir(dir);
  if (!complete) return ProcessTable::children(pid);
  return out;
}

std::optional<uint32_t> LinuxProcessTable::real_uid(Pid pid) const {
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
  const auto text = read_proc_small(proc_path(pid, "status"));
  if (!text) return std::nullopt;
  const std::string_view all(*text);
  // The leading newline ties the match to the start of a line, so a process name containing "Uid:"
  // is not taken for it.
  const size_t at = all.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + 5;
  while (start < all.size() && (all[start] == '\t' || all[start] == ' ')) ++start;
  uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(all.data() + start, all.data() + all.size(), uid);
  // Parsing stops at the tab after the real uid, so unlike creation_mark it accepts text after the
  // number.
  if (ec != std::errc() || end == all.data() + start) return std::nullopt;
  return uid;
}

// The real uid, to match what real_uid reads; own_pseudo_terminal compares with the effective one.
std::optional<uint32_t> LinuxProcessTable::own_real_uid() const { return static_cast<uint32_t>(::getuid()); }

Pid LinuxProcessTable::own_pid() const { return static_cast<Pid>(::getpid()); }

std::optional<std::string> LinuxProcessTable::own_executable_path() const {
  return read_link("/proc/self/exe");
}

}  // namespace mewlark::platform

namespace mewlark {
platform::ProcessTable& DefaultBackend<platform::ProcessTable>::instance() {
  static platform::LinuxProcessTable table;
  return table;
}
}  // namespace mewlark
