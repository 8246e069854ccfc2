#include "mewlark/app/diagnostics/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"

extern char** environ;

namespace mewlark::programs {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// posix_spawn with the given descriptors as 0, 1 and 2. Error: errno.
std::expected<pid_t, int> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling whatever this process ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<std::filesystem::path, std::string> resolve(std::string_view program) {
  if (auto found = find_program(program)) return *found;
  return std::unexpected(os_error_text(ENOENT));
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  std::string search = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string_view entry(search.data() + start, end - start);
    if (!entry.empty()) {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<RunOutput, std::string> run_captured(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit, size_t output_cap) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (null_in.fd < 0) return std::unexpected(os_error_text(errno));

  auto pid = spawn(*path, args, null_in.fd, out_write.fd, err_write.fd);
  if (!pid) return std::unexpected(os_error_text(pid.error()));
  out_write.reset();
  err_write.reset();

  RunOutput result;
  // Real time for the wait: a fake clock in tests must not make the wait endless.
  const auto real_deadline = std::chrono::steady_clock::now() + limit;
  Fd* streams[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[8192];
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(real_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->fd < 0) continue;
      fds[count] = {streams[i]->fd, POLLIN, 0};
      which[count++] = i;
    }
    int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t k = 0; k < count; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(streams[i]->fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        streams[i]->reset();
        continue;
      }
      size_t room = output_cap > sinks[i]->size() ? output_cap - sinks[i]->size() : 0;
      sinks[i]->append(buffer, std::min(room, static_cast<size_t>(got)));
    }
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.fd < 0 || null_out.fd < 0) return std::unexpected(os_error_text(errno));
  auto pid = spawn(*path, args, null_in.fd, null_out.fd, null_out.fd);
  if (!pid) return std::unexpected(os_error_text(pid.error()));
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace mewlark::programs
