/*
 * Runs child programs through posix_spawn, either waited for with optional output capture and time
 * limit, or detached and merely reaped. Both ways resolve the program first and share one helper
 * that builds the argument and environment arrays; descriptors, signals and process group or
 * session are set by spawn actions and attributes. A waited run then loops over draining the
 * pipes, asking waitpid, checking the limit and pausing. Foreground runs keep our descriptors and
 * process group, and share one counted setting that ignores keyboard interrupts here.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/platform/child_process_linux.h"

extern char** environ;

namespace mewlark::platform {
namespace {

bool is_executable_file(const std::string& path) {
  // Directories usually pass X_OK too, so the regular-file test keeps a folder of the same name on
  // PATH from being taken for the program.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment as this process sees it (the real one with our own overrides applied), then
// the variables the spec asks for, which win over an override of the same name.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::map<std::string, std::optional<std::string>, std::less<>> changes;  // nullopt: left out
  for (auto& [key, value] : env().overrides()) changes[key] = std::move(value);
  for (const auto& [key, value] : spec.set_env) changes[key] = value;
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // An inherited entry whose name is in `changes` is dropped here and comes back below if it has
    // a value: FOO=1 inherited and FOO=2 in set_env leave just FOO=2.
    if (!changes.contains(text.substr(0, text.find('=')))) out.emplace_back(text);
  }
  for (const auto& [key, value] : changes)
    if (value) out.push_back(key + "=" + *value);
  return out;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. The closing null marks the array's end for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads what the pipe holds now; false once it reached its end or failed.
bool drain(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    // The descriptor must be non-blocking, or this read would sleep once the pipe is empty.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero means that no write end is left open; EAGAIN means empty for now with a writer still
    // there, so the pipe stays in use.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128U + static_cast<uint32_t>(WTERMSIG(status));
  return 1;
}

struct Fd {
  int fd = -1;
  // A descriptor of -1 is not owned. Whoever closes one by hand must set it back to -1, or it is
  // closed twice.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// SIGINT and SIGQUIT ignored in this process while a foreground child runs. Dispositions are the
// process's, so concurrent foreground runs share one ignore: the first in sets it, the last out
// puts back what was there.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    std::lock_guard lock(shared().mutex);
    // A second holder must not save the dispositions again: it would record our own SIG_IGN as the
    // old state, and the last one out would restore that.
    if (shared().holders++ > 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &shared().old_int);
    ::sigaction(SIGQUIT, &ignore, &shared().old_quit);
  }
  ~InterruptsIgnored() {
    std::lock_guard lock(shared().mutex);
    if (--shared().holders > 0) return;
    ::sigaction(SIGINT, &shared().old_int, nullptr);
    ::sigaction(SIGQUIT, &shared().old_quit, nullptr);
  }
  // A copy would lower the count a second time for a single increment.
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  struct Shared {
    std::mutex mutex;
    int holders = 0;
    struct sigaction old_int {}, old_quit {};
  };
  static Shared& shared() {
    static Shared instance;
    return instance;
  }
};

ChildError child_error(ChildError::Kind kind, std::string message, int os_error) {
  return ChildError{kind, std::move(message) + ": " + os_error_text(os_error), os_error};
}

// Starts the found program as the spec asks, with the given file actions and attributes.
std::expected<pid_t, ChildError> spawn(const std::string& program, const ChildSpec& spec,
                                       const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr) {
  // arg0 changes just the name the child sees as argv[0]; the file that runs is still `program`.
  std::vector<std::string> argv_texts{spec.arg0.empty() ? program : spec.arg0};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = child_environment(spec);
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), actions, attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno, so `spawned` itself is passed
  // on.
  if (spawned != 0) return std::unexpected(child_error(ChildError::Kind::SpawnFailed, "cannot start " + program, spawned));
  return pid;
}

std::expected<std::string, ChildError> found_program(const std::string& program) {
  if (auto found = find_program(program)) return *found;
  return std::unexpected(ChildError{ChildError::Kind::NotFound, "program not found: " + program, ENOENT});
}

}  // namespace

// A name with a slash is returned unchecked, so a missing file shows up as SpawnFailed from the
// start, not as NotFound. The search takes no ChildSpec, so a PATH in set_env does not steer it.
std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string path = env_var("PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Empty PATH parts are skipped, not read as the current folder. With "/bin:/usr/bin" the parts
    // end at 4 and 13; start then becomes 14 and the loop ends.
    if (end > start) {
      std::string candidate = path.substr(start, end - start) + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<ChildResult, ChildError> LinuxChildProcess::run(const ChildSpec& spec, const ChildLimits& limits) {
  using Kind = ChildError::Kind;
  const auto program = found_program(spec.program);
  if (!program) return std::unexpected(program.error());
  const bool capture_stdout = spec.capture_stdout && !spec.foreground;
  const bool capture_stderr = spec.capture_stderr && !spec.foreground;

  Fd read_end, write_end, err_read_end, err_write_end;
  auto open_pipe = [](Fd& reader, Fd& writer) {
    int fds[2];
    // Close-on-exec keeps both ends out of other children started meanwhile; a stray write end
    // there would hold off the end of the pipe. The dup2 in our child yields a descriptor without
    // that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    reader.fd = fds[0];
    writer.fd = fds[1];
    ::fcntl(reader.fd, F_SETFL, ::fcntl(reader.fd, F_GETFL) | O_NONBLOCK);
    return true;
  };
  if (capture_stdout && !open_pipe(read_end, write_end)) return std::unexpected(child_error(Kind::Io, "pipe", errno));
  if (capture_stderr && !open_pipe(err_read_end, err_write_end))
    return std::unexpected(child_error(Kind::Io, "pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A foreground child gets no file actions and so inherits our input, output and error.
  if (!spec.foreground) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_stdout)
      posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (capture_stderr)
      posix_spawn_file_actions_adddup2(&actions, err_write_end.fd, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGDEF;
  std::optional<InterruptsIgnored> interrupts_ignored;
  if (spec.foreground) {
    // Ignored here from before the start until the end; the child takes them at their default.
    interrupts_ignored.emplace();
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
  } else {
    // Its own process group, so that a kill at the limit also ends what the child started.
    posix_spawnattr_setpgroup(&attr, 0);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill_child
    // address it as -pid. The attribute has no effect without this flag.
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  const auto spawned = spawn(*program, spec, &actions, &attr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the write ends must go once the child has its own; while one is open here, the
  // pipes never reach their end.
  for (Fd* writer : {&write_end, &err_write_end}) {
    if (writer->fd >= 0) ::close(writer->fd);
    writer->fd = -1;
  }
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // A foreground child shares our process group: only the child itself is ours to kill.
  auto kill_child = [&] {
    if (!spec.foreground) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  ChildResult result;
  bool pipe_open = read_end.fd >= 0;
  bool err_open = err_read_end.fd >= 0;
  const auto started = std::chrono::steady_clock::now();
  // Draining comes before the wait in each round, so that a child stuck on a full pipe can go on
  // and exit.
  for (;;) {
    if (pipe_open) pipe_open = drain(read_end.fd, result.stdout_bytes);
    if (err_open) err_open = drain(err_read_end.fd, result.stderr_bytes);
    // Nothing to read and no limit to keep: sleep in the wait itself.
    const bool block = !pipe_open && !err_open && !limits.time_limit;
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (waited == pid) {
      // Output may have arrived between the drain above and the exit. This takes what is there
      // without waiting for the end of the pipe, which a surviving grandchild could hold open.
      if (pipe_open) drain(read_end.fd, result.stdout_bytes);
      if (err_open) drain(err_read_end.fd, result.stderr_bytes);
      result.exit_code = exit_code_of(status);
      return result;
    }
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      // Saved first, since the kill calls may overwrite errno.
      const int err = errno;
      kill_child();
      return std::unexpected(child_error(Kind::Io, "waiting for the child", err));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Checked after waitpid, so a child already found finished gives its result even when the
    // limit has passed.
    if (limits.time_limit && elapsed >= *limits.time_limit) {
      kill_child();
      // SIGKILL leaves a zombie until it is waited for, so this blocks until the child is reaped.
      // Output captured so far is dropped.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(ChildError{Kind::TimedOut, "child timed out"});
    }
    // Bounds how late an exit or the limit is noticed: at 20 ms, a child that exits without output
    // after its pipes closed is seen about 20 ms later at most.
    const int poll_ms = static_cast<int>(limits.poll.count());
    if (pipe_open || err_open) {
      // A pipe at its end is left out, because poll would report its hang-up at once and the loop
      // would spin.
      pollfd entries[2];
      nfds_t count = 0;
      if (pipe_open) entries[count++] = {read_end.fd, POLLIN, 0};
      if (err_open) entries[count++] = {err_read_end.fd, POLLIN, 0};
      ::poll(entries, count, poll_ms);
    } else {
      ::usleep(static_cast<useconds_t>(poll_ms) * 1000);
    }
  }
}

// Success means that the program was started; its exit status is collected and discarded.
std::expected<void, ChildError> LinuxChildProcess::start_detached(const ChildSpec& spec) {
  const auto program = found_program(spec.program);
  if (!program) return std::unexpected(program.error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Nothing of ours reaches it: not our terminal, not our ignored or blocked signals.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigmask(&attr, &unblocked);
  // A new session has no controlling terminal, and its leader also leads a new process group. The
  // signal sets above count only with their flags given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  const auto spawned = spawn(*program, spec, &actions, &attr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!spawned) return std::unexpected(spawned.error());
  // Each detached child gets a thread that waits for it, or it would stay a zombie while this
  // process lives. The pid is copied because the thread outlives this call.
  std::thread([pid = *spawned] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace mewlark::platform

namespace mewlark {
platform::ChildProcess& DefaultBackend<platform::ChildProcess>::instance() {
  static platform::LinuxChildProcess backend;
  return backend;
}
}  // namespace mewlark
