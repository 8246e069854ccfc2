#include "mewlark/app/discovery/recent_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mewlark/app/discovery/shared.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark::discovery {

namespace {

int64_t filetime_of(const struct timespec& time) { return unix_to_filetime(time.tv_sec, time.tv_nsec); }

// "a.jsonl" and "b.x.jsonl" have the extension; ".jsonl" (only a leading dot) has none.
bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads from `offset` to the end of the open file.
std::expected<std::string, std::string> read_from(int fd, uint64_t offset, uint64_t size_hint) {
  std::string out;
  if (size_hint > offset) out.reserve(static_cast<size_t>(size_hint - offset));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return out;
}

}  // namespace

RecentListing recent_jsonl_files(const std::filesystem::path& root, size_t limit,
                                 std::string_view folder_failure_message) {
  struct stat root_info {};
  if (::stat(root.c_str(), &root_info) != 0) return std::optional<std::vector<RecentFile>>();

  // Only the newest `limit` files are kept while walking (newest first, ties in walk order),
  // so a large tree costs no allocation per file.
  struct Candidate {
    int64_t modified;
    uint64_t order;
    std::filesystem::path path;
  };
  auto newer = [](const Candidate& a, const Candidate& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.order < b.order;
  };
  std::vector<Candidate> kept;
  uint64_t order = 0;
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const std::filesystem::path folder = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      MK_DEBUG(kLogTarget, folder_failure_message, log::display("path", folder),
               log::display("error", os_error_text(errno)));
      continue;
    }
    const int dir_fd = ::dirfd(dir);
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir);
      if (!item) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(dir);
          return std::unexpected(os_error_text(err));
        }
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      // Names that can never be listed need no metadata, except folders to descend into.
      const bool candidate_name = has_jsonl_extension(name);
      if (!candidate_name && item->d_type != DT_DIR && item->d_type != DT_UNKNOWN) continue;
      struct stat info {};
      if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links are never entered: only real folders are pushed.
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(folder / name);
        continue;
      }
      if (!candidate_name || !is_valid_utf8(name)) continue;
      Candidate next{filetime_of(info.st_mtim), order++, {}};
      if (kept.size() == limit && (limit == 0 || !newer(next, kept.back()))) continue;
      next.path = folder / name;
      kept.insert(std::upper_bound(kept.begin(), kept.end(), next, newer), std::move(next));
      if (kept.size() > limit) kept.pop_back();
    }
    ::closedir(dir);
  }
  std::vector<RecentFile> files;
  files.reserve(kept.size());
  for (auto& candidate : kept) files.push_back(RecentFile{candidate.modified, std::move(candidate.path)});
  return std::optional<std::vector<RecentFile>>(std::move(files));
}

std::expected<FileDelta, std::string> read_file_delta(const std::filesystem::path& path,
                                                      const std::optional<ReadPosition>& position) {
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  FileDelta delta;
  delta.device = info.st_dev;
  delta.inode = info.st_ino;
  const int64_t filetime = filetime_of(info.st_mtim);
  delta.modified_ms = filetime_to_unix_ms(static_cast<uint32_t>(static_cast<uint64_t>(filetime) & 0xffffffffu),
                                          static_cast<uint32_t>(static_cast<uint64_t>(filetime) >> 32));
  const uint64_t size = static_cast<uint64_t>(info.st_size);

  bool resume = position && position->device == info.st_dev && position->inode == info.st_ino &&
                size >= position->consumed && position->consumed >= position->check.size();
  if (resume && !position->check.empty()) {
    // The bytes before the resume point must be the ones parsed last time: a file rewritten in
    // place to at least its old length is read again from the start.
    std::string seen(position->check.size(), '\0');
    const ssize_t n = ::pread(fd.get(), seen.data(), seen.size(),
                              static_cast<off_t>(position->consumed - position->check.size()));
    resume = n == static_cast<ssize_t>(seen.size()) && seen == position->check;
  }
  const uint64_t offset = resume ? position->consumed : 0;
  auto bytes = read_from(fd.get(), offset, size);
  if (!bytes) return std::unexpected(bytes.error());
  delta.from_start = !resume;
  delta.bytes = std::move(*bytes);
  return delta;
}

void log_read_failure(std::string_view message, const std::filesystem::path& path, std::string_view error) {
  MK_DEBUG(kLogTarget, message, log::display("path", path), log::display("error", error));
}

bool utf8_ok(std::string_view text) { return is_valid_utf8(text); }

std::string_view trim_line(std::string_view line) { return trim_ws(line); }

}  // namespace mewlark::discovery
