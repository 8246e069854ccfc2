/*
 * Removes pipe socket files that earlier servers left behind. Each candidate folder is swept in
 * turn. A file has to pass the name pattern, be a socket owned by this user and refuse a trial
 * connection before it is unlinked. Whatever can't be settled, such as a failed lstat or an
 * unclear connect error, leaves the file in place. Removed paths gather in one vector that every
 * sweep appends to and the caller gets back.
 */
#include "mewlark/ipc/stale_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/platform/pipe.h"

namespace mewlark::ipc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "mewlark_ipc::server";
constexpr std::string_view kPrefix = "mewlark-";
constexpr std::string_view kSuffix = ".sock";
constexpr size_t kNonceLength = 16;

// Only Refused lets the sweep delete a file. Unknown takes in an overlong path, no free descriptor
// and every other connect error, so doubt keeps the file.
enum class Probe { Refused, Answered, Unknown };

// Connects without blocking: a listener that accepts, or whose queue is full, answers; a file
// nobody listens on any more refuses.
Probe probe(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly sizeof sun_path is turned down too: the zeroed struct then always keeps a
  // terminating zero after the copied bytes.
  if (path.native().size() >= sizeof addr.sun_path) return Probe::Unknown;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::Unknown;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // errno is saved here because close() may overwrite it.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (err == ECONNREFUSED) return Probe::Refused;
  if (err == 0 || err == EAGAIN || err == EINPROGRESS) return Probe::Answered;
  return Probe::Unknown;
}

bool is_own_socket(const struct stat& st) { return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid(); }

void sweep_folder(const fs::path& dir, std::string_view current_file, std::vector<fs::path>& removed) {
  // Only a real folder of ours is looked into (the /tmp one is shared with other users).
  struct stat dir_st{};
  // lstat doesn't follow links, so a symbolic link to a folder fails S_ISDIR and is skipped, as is
  // a missing folder.
  if (::lstat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || dir_st.st_uid != ::geteuid()) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == current_file || !is_pipe_socket_file_name(name)) continue;
    const fs::path path = it->path();
    struct stat before{};
    if (::lstat(path.c_str(), &before) != 0 || !is_own_socket(before)) continue;
    if (probe(path) != Probe::Refused) continue;
    // Still the very file that refused (not one bound again meanwhile).
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) continue;
    if (::unlink(path.c_str()) != 0) {
      MK_WARN(kTarget, "failed to remove stale pipe socket", log::display("path", path),
              log::display("error", os_error_text(errno)));
      continue;
    }
    MK_INFO(kTarget, "removed stale pipe socket", log::display("path", path));
    removed.push_back(path);
  }
}

}  // namespace

bool is_pipe_socket_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The prefix holds no '.', so prefix and suffix can't overlap and the subtraction can't wrap.
  // For "mewlark-tester-0123456789ab4def.sock" the middle is 36 - 8 - 5 = 23 characters, index 23
  // - 16 - 1 = 6 is the '-', and the user part is "tester".
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // "<user part>-<nonce>"; the user part may itself hold '-' or be empty.
  if (middle.size() < kNonceLength + 1 || middle[middle.size() - kNonceLength - 1] != '-') return false;
  const std::string_view nonce = middle.substr(middle.size() - kNonceLength);
  const std::string_view user = middle.substr(0, middle.size() - kNonceLength - 1);
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (char c : user) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return true;
}

std::vector<fs::path> remove_stale_pipe_sockets(std::string_view current_pipe_name) {
  std::string current_file;
  // Without a path for the current pipe the name stays empty, which equals no directory entry, so
  // the probe alone then spares live sockets.
  if (auto current = platform::pipe_socket_path(current_pipe_name)) current_file = current->filename().string();
  std::vector<fs::path> removed;
  for (const fs::path& dir : platform::pipe_socket_folders()) sweep_folder(dir, current_file, removed);
  return removed;
}

}  // namespace mewlark::ipc
