// The pipe on Linux: a Unix-domain stream socket per pipe name, in a folder only this user can
// enter, with the peer's user id taken from the kernel (SO_PEERCRED).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mewlark/base/fs.h"
#include "mewlark/base/paths.h"
#include "mewlark/platform/pipe.h"

namespace mewlark::platform {

namespace fs = std::filesystem;

PipeFailure pipe_failure(int os_error) { return PipeFailure{os_error, os_error_text(os_error)}; }
PipeFailure pipe_failure(int os_error, std::string text) { return PipeFailure{os_error, std::move(text)}; }

PipeStream::PipeStream(PipeStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_uid_(other.peer_uid_) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_uid_ = other.peer_uid_;
  }
  return *this;
}

PipeStream::~PipeStream() {
  if (fd_ >= 0) ::close(fd_);
}

int PipeStream::release() { return std::exchange(fd_, -1); }

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr size_t kSunPathMax = sizeof(sockaddr_un::sun_path) - 1;  // room for the final NUL

struct SocketPlace {
  fs::path path;
  bool shared_tmp = false;  // the /tmp fallback, where other users can create entries
};

fs::path tmp_fallback_dir() { return fs::path(fmt::format("/tmp/mewlark-{}", ::geteuid())); }

std::expected<SocketPlace, PipeFailure> socket_place(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) {
    return std::unexpected(pipe_failure(EINVAL, fmt::format("not a pipe name: {}", pipe_name)));
  }
  const std::string_view part = pipe_name.substr(kPipePrefix.size());
  // The nonce comes from a file, so the name must not be able to point anywhere else.
  if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
      part.find('\0') != std::string_view::npos) {
    return std::unexpected(pipe_failure(EINVAL, fmt::format("invalid pipe name: {}", pipe_name)));
  }
  const std::string file = std::string(part) + ".sock";
  fs::path path = session_nonce_path().parent_path() / file;
  if (path.native().size() <= kSunPathMax) return SocketPlace{std::move(path), false};
  path = tmp_fallback_dir() / file;
  if (path.native().size() <= kSunPathMax) return SocketPlace{std::move(path), true};
  return std::unexpected(pipe_failure(ENAMETOOLONG));
}

// The folder must be ours; the /tmp one must also be a real folder, not a link someone planted.
std::expected<void, PipeFailure> check_folder(const fs::path& dir, bool shared_tmp) {
  struct stat st{};
  const int rc = shared_tmp ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st);
  if (rc != 0) return std::unexpected(pipe_failure(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(pipe_failure(ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        pipe_failure(EACCES, fmt::format("pipe folder {} belongs to another user", dir.string())));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(pipe_failure(errno));
  }
  return {};
}

std::expected<void, PipeFailure> prepare_folder(const SocketPlace& place) {
  const fs::path dir = place.path.parent_path();
  if (dir.empty()) return {};
  if (!place.shared_tmp && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(pipe_failure(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(pipe_failure(errno));
  return check_folder(dir, place.shared_tmp);
}

std::expected<sockaddr_un, PipeFailure> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() > kSunPathMax) return std::unexpected(pipe_failure(ENAMETOOLONG));
  std::memcpy(addr.sun_path, native.data(), native.size());
  return addr;
}

std::expected<uint32_t, PipeFailure> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(pipe_failure(errno));
  return static_cast<uint32_t>(cred.uid);
}

// Socket files still bound by this process, removed at exit even when no destructor runs.
struct BoundSocket {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct BoundSockets {
  std::mutex mutex;
  std::vector<BoundSocket> entries;
};

BoundSockets& bound_sockets() {
  static auto* sockets = new BoundSockets;  // outlives static destructors; read at exit
  return *sockets;
}

// Removes the file only while it is still the socket we bound.
bool unlink_if_ours(const BoundSocket& socket) {
  struct stat st{};
  return ::lstat(socket.path.c_str(), &st) == 0 && st.st_dev == socket.dev && st.st_ino == socket.ino &&
         ::unlink(socket.path.c_str()) == 0;
}

void unlink_all_at_exit() { (void)remove_served_pipe_sockets(); }

void remember_bound(const BoundSocket& socket) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(unlink_all_at_exit); });
  auto& sockets = bound_sockets();
  std::lock_guard lock(sockets.mutex);
  sockets.entries.push_back(socket);
}

void forget_bound(const BoundSocket& socket) {
  auto& sockets = bound_sockets();
  std::lock_guard lock(sockets.mutex);
  std::erase_if(sockets.entries, [&](const BoundSocket& s) { return s.dev == socket.dev && s.ino == socket.ino; });
}

class LinuxPipeListener final : public PipeListener {
 public:
  LinuxPipeListener(int fd, BoundSocket bound) : fd_(fd), bound_(std::move(bound)) { remember_bound(bound_); }
  ~LinuxPipeListener() override {
    forget_bound(bound_);
    unlink_if_ours(bound_);
    ::close(fd_);
  }

  int native_handle() const override { return fd_; }

  std::expected<PipeStream, PipeFailure> accept() override {
    int fd;
    do {
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(pipe_failure(errno));
    PipeStream stream(fd, 0);
    auto uid = peer_uid_of(fd);
    if (!uid) return std::unexpected(uid.error());
    return PipeStream(stream.release(), *uid);
  }

 private:
  int fd_;
  BoundSocket bound_;
};

}  // namespace

std::expected<fs::path, PipeFailure> pipe_socket_path(std::string_view pipe_name) {
  auto place = socket_place(pipe_name);
  if (!place) return std::unexpected(place.error());
  return place->path;
}

std::vector<fs::path> pipe_socket_folders() { return {session_nonce_path().parent_path(), tmp_fallback_dir()}; }

std::vector<fs::path> remove_served_pipe_sockets() {
  auto& sockets = bound_sockets();
  std::lock_guard lock(sockets.mutex);
  std::vector<fs::path> removed;
  for (const auto& socket : sockets.entries) {
    if (unlink_if_ours(socket)) removed.push_back(socket.path);
  }
  sockets.entries.clear();
  return removed;
}

std::expected<std::unique_ptr<PipeListener>, PipeFailure> LinuxPipes::listen(std::string_view pipe_name,
                                                                            int backlog) {
  auto place = socket_place(pipe_name);
  if (!place) return std::unexpected(place.error());
  if (auto ready = prepare_folder(*place); !ready) return std::unexpected(ready.error());
  auto addr = socket_address(place->path);
  if (!addr) return std::unexpected(addr.error());

  PipeStream sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), 0);
  if (sock.native_handle() < 0) return std::unexpected(pipe_failure(errno));

  // A socket file left by a process that ended without cleaning up.
  struct stat st{};
  if (::lstat(place->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(place->path.c_str());

  if (::bind(sock.native_handle(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(pipe_failure(errno));
  }
  BoundSocket bound{place->path};
  if (::lstat(place->path.c_str(), &st) == 0) {
    bound.dev = st.st_dev;
    bound.ino = st.st_ino;
  }
  auto listener = std::make_unique<LinuxPipeListener>(sock.release(), bound);
  // The folder already keeps others out; the socket's own mode says the same.
  if (::chmod(place->path.c_str(), 0600) != 0) return std::unexpected(pipe_failure(errno));
  if (::listen(listener->native_handle(), backlog) != 0) return std::unexpected(pipe_failure(errno));
  return listener;
}

std::expected<PipeStream, PipeFailure> LinuxPipes::connect(std::string_view pipe_name) {
  auto place = socket_place(pipe_name);
  if (!place) return std::unexpected(place.error());
  if (place->shared_tmp) {
    if (auto ours = check_folder(place->path.parent_path(), true); !ours) return std::unexpected(ours.error());
  }
  auto addr = socket_address(place->path);
  if (!addr) return std::unexpected(addr.error());

  PipeStream sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), 0);
  if (sock.native_handle() < 0) return std::unexpected(pipe_failure(errno));
  int rc;
  do {
    rc = ::connect(sock.native_handle(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(pipe_failure(errno));
  auto uid = peer_uid_of(sock.native_handle());
  if (!uid) return std::unexpected(uid.error());
  return PipeStream(sock.release(), *uid);
}

uint32_t LinuxPipes::own_uid() const { return static_cast<uint32_t>(::geteuid()); }

}  // namespace mewlark::platform

namespace mewlark {
platform::Pipes& DefaultBackend<platform::Pipes>::instance() {
  static platform::LinuxPipes pipes;
  return pipes;
}
}  // namespace mewlark
