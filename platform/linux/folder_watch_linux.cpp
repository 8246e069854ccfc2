/*
 * Watches folders through inotify and turns its raw records into folder events. A single static
 * backend opens one non-blocking inotify descriptor per watch object; folders are added to that
 * descriptor, and each drain empties its queue without waiting for more. An event carries the
 * watch number that the add returned, so a caller can match it to a folder, except an overflow,
 * which concerns the whole queue and carries -1.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mewlark/platform/folder_watch.h"

namespace mewlark::platform {

namespace {

// IN_ONLYDIR is no event: it makes the add fail when the path is not a directory.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  std::optional<int> add(const std::filesystem::path& folder) override {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return std::nullopt;
    return wd;
  }

  std::vector<FolderEvent> drain() override {
    std::vector<FolderEvent> out;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN: nothing more queued. Any other failure loses notices: say so.
        if (errno != EAGAIN) out.push_back({FolderChange::Overflow, -1, {}});
        return out;
      }
      if (n == 0) return out;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        // The kernel pads the name with NULs and len counts that padding, so len leads to the next
        // record, while strnlen below finds where the name really ends.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          out.push_back({FolderChange::Overflow, -1, {}});
        } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          // A deleted folder raises IN_DELETE_SELF and then IN_IGNORED, so the same number can be
          // reported Gone twice.
          out.push_back({FolderChange::Gone, event.wd, {}});
        } else if (event.len > 0) {
          out.push_back({(event.mask & IN_ISDIR) ? FolderChange::SubFolder : FolderChange::Entry, event.wd,
                         std::string(name, ::strnlen(name, event.len))});
        }
      }
    }
  }

 private:
  int fd_;
};

class InotifyWatching final : public FolderWatching {
 public:
  std::unique_ptr<FolderWatch> open() override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<InotifyWatch>(fd);
  }
};

}  // namespace

}  // namespace mewlark::platform

namespace mewlark {
platform::FolderWatching& DefaultBackend<platform::FolderWatching>::instance() {
  static platform::InotifyWatching backend;
  return backend;
}
}  // namespace mewlark
