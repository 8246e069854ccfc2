/*
 * Takes a non-blocking exclusive flock on a file and ties it to the descriptor inside a movable
 * object. The attempt ends in one of three ways: a held lock, an empty optional when another
 * holder has it, or an error text.
 */
#include "mewlark/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "mewlark/base/fs.h"

namespace mewlark::platform {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the file releases the lock
}

std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this process ends.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Owns the descriptor from here on, so the failing returns below close it.
  InstanceLock lock(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return std::optional<InstanceLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
  return std::unexpected(os_error_text(errno));
}

}  // namespace mewlark::platform
