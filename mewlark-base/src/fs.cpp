#include "mewlark/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "mewlark/base/ids.h"
#include "mewlark/base/replace_check.h"

namespace mewlark {

namespace fs = std::filesystem;

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from the current offset until end of file or `max_bytes`.
std::expected<std::string, std::string> read_at_most(int fd, size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempNonceChars = 16;

// Whether `name` is one of our temporary names for the file named `target_name`: the target's
// name, ".tmp-" and the 16 lower-case hexadecimal digits of a nonce.
bool is_own_temp_name(std::string_view name, std::string_view target_name) {
  if (name.size() != target_name.size() + kTempInfix.size() + kTempNonceChars) return false;
  if (!name.starts_with(target_name) || name.substr(target_name.size(), kTempInfix.size()) != kTempInfix) return false;
  for (char c : name.substr(target_name.size() + kTempInfix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

size_t remove_stale_temp_files(const fs::path& target, std::chrono::seconds min_age) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string target_name = target.filename().string();
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return 0;
  const int folder_fd = ::dirfd(listing);
  const time_t now = std::time(nullptr);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_own_temp_name(name, target_name)) continue;
    // Only a regular file of ours, not a link, looked at through the descriptor we lock.
    Fd file{::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) continue;
    struct stat st{};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer holds its temporary file locked until it has renamed it; one written to lately
    // may belong to a writer that has just made it, or to one that takes no lock.
    if (now - st.st_mtime < min_age.count()) continue;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file we looked at, just before it goes.
    struct stat again{};
    if (::fstatat(folder_fd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != st.st_ino ||
        again.st_dev != st.st_dev) {
      continue;
    }
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto staged = stage_file(target, bytes);
  if (!staged) return std::unexpected(staged.error());
  if (::rename(staged->temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(staged->temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  // What earlier writes left behind when they were cut off (a crash, a kill, a full disk).
  remove_stale_temp_files(target);
  return {};
}

namespace {

// The moment passes unseen: nothing else in this process writes the file meanwhile.
class SystemReplaceCheck final : public ReplaceCheck {
 public:
  void before_check(const fs::path&) override {}
};

}  // namespace

ReplaceCheck& DefaultBackend<ReplaceCheck>::instance() {
  static SystemReplaceCheck check;
  return check;
}

std::expected<FileContent, std::string> read_for_edit(const fs::path& path, size_t max_bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileContent();
    return std::unexpected(os_error_text(errno));
  }
  auto bytes = read_regular_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return FileContent(std::move(*bytes));
}

bool file_still_holds(const fs::path& path, const FileContent& expected) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return errno == ENOENT && !expected;
  if (!expected) return false;
  // The size first: most saves change it, and then nothing needs reading.
  struct stat st{};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) != expected->size())
    return false;
  auto now = read_at_most(file.fd, expected->size() + 1);
  return now && *now == *expected;
}

std::expected<StagedFile, std::string> stage_file(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  mode_t mode = 0644;
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;
  fs::path tmp = target;
  tmp += std::string(kTempInfix) + new_nonce();
  Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  // The umask would narrow a mode the user chose (0664 for a group-shared settings file); a new
  // file gets what the umask allows, as any new file does.
  if (existed) (void)::fchmod(file.fd, mode);
  // Held while it is written: it tells another writer's clean-up that this file is in use (a
  // staged file waits only moments for its rename, and the clean-up spares recent files too).
  (void)::flock(file.fd, LOCK_EX | LOCK_NB);
  if (!write_all(file.fd, bytes) || ::fsync(file.fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return StagedFile{tmp, target};
}

namespace {

// A file system that cannot exchange or refuse to replace in a rename (NFS, some overlays).
bool rename_flags_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Swaps the two names, or says why not.
int exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace

std::expected<Replaced, std::string> commit_staged_if_unchanged(const StagedFile& staged, const FileContent& expected) {
  const char* temp = staged.temp.c_str();
  const char* target = staged.target.c_str();
  auto give_up = [temp](int err) -> std::expected<Replaced, std::string> {
    ::unlink(temp);
    return std::unexpected(os_error_text(err));
  };
  replace_check().before_check(staged.target);
  if (!file_still_holds(staged.target, expected)) {
    ::unlink(temp);
    return Replaced::TargetChanged;
  }
  // A save can still land between that check and the rename (a busy machine may stop us right
  // there for a while). Where the file system allows it, the rename itself proves the fact: a
  // file that must not exist yet is only created, never replaced; an existing one is swapped with
  // ours, and what comes back is checked once more. A save found there goes back in place.
  if (!expected) {
    if (::renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
      remove_stale_temp_files(staged.target);
      return Replaced::Done;
    }
    if (errno == EEXIST) {
      ::unlink(temp);
      return Replaced::TargetChanged;
    }
    if (!rename_flags_unsupported(errno)) return give_up(errno);
  } else {
    struct stat ours{};
    if (::lstat(temp, &ours) != 0) return give_up(errno);
    if (int err = exchange(staged.temp, staged.target); err == 0) {
      if (file_still_holds(staged.temp, expected)) {
        ::unlink(temp);
        remove_stale_temp_files(staged.target);
        return Replaced::Done;
      }
      // Saved meanwhile: their file goes back over ours. Should yet another save have come in
      // between the two swaps, that one is the newest, and it is what the name gets.
      if (int back = exchange(staged.temp, staged.target); back != 0) {
        if (::rename(temp, target) != 0) return std::unexpected(os_error_text(errno));
        return Replaced::TargetChanged;
      }
      struct stat now{};
      if (::lstat(temp, &now) == 0 && (now.st_ino != ours.st_ino || now.st_dev != ours.st_dev)) {
        if (::rename(temp, target) != 0) return std::unexpected(os_error_text(errno));
        return Replaced::TargetChanged;
      }
      ::unlink(temp);
      return Replaced::TargetChanged;
    } else if (!rename_flags_unsupported(err)) {
      return give_up(err);
    }
  }
  if (::rename(temp, target) != 0) return give_up(errno);
  remove_stale_temp_files(staged.target);
  return Replaced::Done;
}

std::expected<Replaced, std::string> replace_file_if_unchanged(const fs::path& target, const FileContent& expected,
                                                               std::string_view bytes) {
  auto staged = stage_file(target, bytes);
  if (!staged) return std::unexpected(staged.error());
  return commit_staged_if_unchanged(*staged, expected);
}

std::expected<Replaced, std::string> remove_file_if_unchanged(const fs::path& target, const FileContent& expected) {
  replace_check().before_check(target);
  if (!file_still_holds(target, expected)) return Replaced::TargetChanged;
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return Replaced::Done;
}

std::expected<void, std::string> create_private_directories(const fs::path& dir, const fs::path& top) {
  // The common case, a folder that is already there, costs one stat (every hook relay logs here).
  struct stat existing{};
  if (::stat(dir.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
    existing = {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  auto make_private = [](const fs::path& folder) -> std::expected<void, std::string> {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected(os_error_text(errno));
    return {};
  };
  const bool already_private = S_ISDIR(existing.st_mode) && (existing.st_mode & 07777) == 0700;
  if (!already_private) {
    if (auto made = make_private(dir); !made) return made;
  }
  if (top.empty()) return {};
  const fs::path inside = dir.lexically_normal().lexically_relative(top.lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return {};  // not inside `top`
  fs::path folder = dir.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  for (const auto& step : inside) {
    if (step.empty() || step == ".") continue;
    folder = folder.parent_path();
    if (auto made = make_private(folder); !made) return made;
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path, size_t max_bytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  return read_at_most(file.fd, max_bytes);
}

namespace {

std::string size_limit_text(size_t max_bytes, uintmax_t size) {
  if (max_bytes % (1024 * 1024) == 0) {
    return fmt::format("larger than the {} MiB limit ({} bytes)", max_bytes / (1024 * 1024), size);
  }
  return fmt::format("larger than the {} byte limit ({} bytes)", max_bytes, size);
}

}  // namespace

namespace {

// Opens a regular file for reading and gives its metadata. Non-blocking, since opening a FIFO for
// reading would otherwise wait for a writer; anything but a regular file is refused.
// `open_errno` tells why the open failed (0 when it did not).
std::expected<struct stat, std::string> open_regular_as(const fs::path& path, int& fd, int extra_flags,
                                                        int* open_errno = nullptr) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (open_errno) *open_errno = fd < 0 ? errno : 0;
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return st;
}

std::expected<off_t, std::string> open_regular(const fs::path& path, Fd& file) {
  auto st = open_regular_as(path, file.fd, 0);
  if (!st) return std::unexpected(st.error());
  return st->st_size;
}

// The whole of an opened regular file of `size` bytes, when it and what it holds by the time it is
// read are no larger than `max_bytes`.
std::expected<std::string, std::string> read_whole_bounded(const Fd& file, off_t size, size_t max_bytes) {
  if (static_cast<uintmax_t>(size) > max_bytes) return std::unexpected(size_limit_text(max_bytes, size));
  // One byte past the limit tells a file that grew since it was opened.
  auto out = read_at_most(file.fd, max_bytes + 1);
  if (out && out->size() > max_bytes) return std::unexpected(size_limit_text(max_bytes, out->size()));
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const fs::path& path, size_t max_bytes) {
  Fd file;
  auto size = open_regular(path, file);
  if (!size) return std::unexpected(size.error());
  return read_whole_bounded(file, *size, max_bytes);
}

std::expected<std::optional<std::string>, std::string> read_regular_file_nofollow_if_present(const fs::path& path,
                                                                                             size_t max_bytes) {
  Fd file;
  int open_errno = 0;
  auto opened = open_regular_as(path, file.fd, O_NOFOLLOW, &open_errno);
  auto bytes = opened ? read_whole_bounded(file, opened->st_size, max_bytes)
                      : std::expected<std::string, std::string>(std::unexpected(opened.error()));
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (open_errno == ENOENT) return std::optional<std::string>();
  return std::unexpected(bytes.error());
}

std::expected<RegularFile, std::string> RegularFile::open(const fs::path& path) {
  RegularFile file(-1);
  auto opened = open_regular_as(path, file.fd_, O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error());
  const struct stat& st = *opened;
  file.size_ = static_cast<uint64_t>(st.st_size);
  file.device_ = static_cast<uint64_t>(st.st_dev);
  file.inode_ = static_cast<uint64_t>(st.st_ino);
  file.modified_seconds_ = static_cast<int64_t>(st.st_mtim.tv_sec);
  file.modified_nanoseconds_ = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept { *this = std::move(other); }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  size_ = other.size_;
  device_ = other.device_;
  inode_ = other.inode_;
  modified_seconds_ = other.modified_seconds_;
  modified_nanoseconds_ = other.modified_nanoseconds_;
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> RegularFile::read_at(uint64_t offset, size_t max_bytes) const {
  std::string out;
  if (offset >= size_) return out;
  const uint64_t wanted = std::min<uint64_t>(max_bytes, size_ - offset);
  out.resize(static_cast<size_t>(wanted));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;  // shortened since it was opened
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::expected<std::string, std::string> RegularFile::tail_lines(size_t max_bytes) const {
  if (size_ <= max_bytes) return read_at(0, max_bytes);
  // One byte more than the window tells whether the window starts at a line start.
  const uint64_t start = size_ - max_bytes - 1;
  auto bytes = read_at(start, max_bytes + 1);
  if (!bytes) return bytes;
  const size_t first_break = bytes->find('\n');
  if (first_break == std::string::npos) return std::string();
  bytes->erase(0, first_break + 1);
  return bytes;
}

std::expected<std::string, std::string> read_regular_file_nofollow(const fs::path& path, size_t max_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  if (file->size() > max_bytes) return std::unexpected(size_limit_text(max_bytes, file->size()));
  return file->read_at(0, max_bytes);
}

std::expected<std::string, std::string> read_regular_tail_lines(const fs::path& path, size_t max_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  return file->tail_lines(max_bytes);
}

}  // namespace mewlark
