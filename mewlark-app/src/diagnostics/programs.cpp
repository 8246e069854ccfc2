#include "mewlark/app/diagnostics/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "mewlark/base/fs.h"
#include "mewlark/platform/child_process.h"

extern char** environ;

namespace mewlark::programs {

std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args) {
  auto path = platform::find_program(std::string(program));
  if (!path) return std::unexpected(os_error_text(ENOENT));
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto close_both = [&] {
    if (null_in >= 0) ::close(null_in);
    if (null_out >= 0) ::close(null_out);
  };
  if (null_in < 0 || null_out < 0) {
    int err = errno;
    close_both();
    return std::unexpected(os_error_text(err));
  }
  std::vector<std::string> storage{*path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in, 0);
  posix_spawn_file_actions_adddup2(&actions, null_out, 1);
  posix_spawn_file_actions_adddup2(&actions, null_out, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The program starts in a session of its own with default signal handling.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigmask(&attributes, &unblocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_both();
  if (rc != 0) return std::unexpected(os_error_text(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace mewlark::programs
