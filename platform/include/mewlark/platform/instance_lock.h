#pragma once
// The one-instance-per-user lock of the desktop application: an exclusive advisory lock on a file
// in the runtime folder, held for the life of the process. The system drops it when the process
// ends however it ends, so a crash never leaves a stale lock behind. The descriptor is
// close-on-exec: programs the application starts (agents, terminals, xdg-open) never hold it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mewlark::platform {

class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

 private:
  int fd_ = -1;
};

// Takes the lock on `path` without waiting; the folder must exist. nullopt when another process
// holds it; an error text when the file cannot be opened or locked.
std::expected<std::optional<InstanceLock>, std::string> try_lock_instance(const std::filesystem::path& path);

}  // namespace mewlark::platform
