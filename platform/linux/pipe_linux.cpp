// The pipe on Linux: a Unix-domain stream socket per pipe name, in a folder only this user can
// enter, with the peer's user id taken from the kernel (SO_PEERCRED).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/own_file.h"
#include "mewlark/base/paths.h"

#include "pipe_linux.h"

namespace mewlark::platform {

namespace fs = std::filesystem;

PipeFailure pipe_failure(int os_error) { return PipeFailure{os_error, os_error_text(os_error)}; }
PipeFailure pipe_failure(int os_error, std::string text) { return PipeFailure{os_error, std::move(text)}; }

PipeStream::PipeStream(PipeStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_uid_(other.peer_uid_), peer_pid_(other.peer_pid_) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_uid_ = other.peer_uid_;
    peer_pid_ = other.peer_pid_;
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

// Where a socket file goes. The runtime folder beside the nonce file is the place both ends find
// alike. When its path is too long for a socket address, the app picks a folder of its own
// (the session's runtime folder, else one in /tmp) and names it in a file beside the nonce file:
// that folder is private to the user, so the helper may trust what it says.
struct SocketPlace {
  fs::path path;
  bool beside_nonce = true;   // in the runtime folder of the data folder
  bool fresh_folder = false;  // a folder of /tmp made for this launch (removed with the socket)
};

fs::path runtime_folder() { return session_nonce_path().parent_path(); }
// The file that names the socket's folder when it is not the runtime folder.
fs::path folder_note_path() { return runtime_folder() / "session.pipe-folder"; }
fs::path tmp_folder() { return fs::path(fmt::format("/tmp/mewlark-{}", ::geteuid())); }

bool fits(const fs::path& path) { return path.native().size() <= kSunPathMax; }

// "/tmp/mewlark-<uid>-XXXXXX": a folder made for one launch.
bool is_fresh_folder(const fs::path& dir) {
  return dir.parent_path() == tmp_folder().parent_path() &&
         dir.filename().native().starts_with(tmp_folder().filename().native() + "-");
}

std::expected<std::string, PipeFailure> socket_file_name(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) {
    return std::unexpected(pipe_failure(EINVAL, fmt::format("not a pipe name: {}", pipe_name)));
  }
  const std::string_view part = pipe_name.substr(kPipePrefix.size());
  // The nonce comes from a file, so the name must not be able to point anywhere else.
  if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
      part.find('\0') != std::string_view::npos) {
    return std::unexpected(pipe_failure(EINVAL, fmt::format("invalid pipe name: {}", pipe_name)));
  }
  return std::string(part) + ".sock";
}

// A folder of ours that only we can enter (made so when it is ours but open to others). Outside our
// data folder it must be a real folder, not a link someone planted (`follow_links` false).
std::expected<void, PipeFailure> check_private_folder(const fs::path& dir, bool follow_links) {
  struct stat st{};
  if ((follow_links ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0)
    return std::unexpected(pipe_failure(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(pipe_failure(ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(pipe_failure(EACCES, fmt::format("pipe folder {} belongs to another user", dir.string())));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(pipe_failure(errno));
  return {};
}

// The folder the note beside the nonce file names, when it is still a private folder of ours.
std::optional<fs::path> noted_folder() {
  auto note = read_own_file(folder_note_path(), 4096, "mewlark_ipc::pipe");
  if (!note || !*note) return std::nullopt;
  std::optional<std::string>& text = *note;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  const fs::path dir(*text);
  if (!dir.is_absolute()) return std::nullopt;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return dir;
}

// The session's runtime folder ($XDG_RUNTIME_DIR) when it is a private folder of ours.
std::optional<fs::path> session_runtime_folder() {
  const auto value = env_nonempty("XDG_RUNTIME_DIR");
  if (!value) return std::nullopt;
  const fs::path dir(*value);
  struct stat st{};
  if (!dir.is_absolute() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return dir / "mewlark";
}

// Where a helper connects: the runtime folder, else the folder the app noted.
std::expected<SocketPlace, PipeFailure> connect_place(std::string_view pipe_name) {
  auto file = socket_file_name(pipe_name);
  if (!file) return std::unexpected(file.error());
  if (fs::path path = runtime_folder() / *file; fits(path)) return SocketPlace{std::move(path)};
  const auto noted = noted_folder();
  if (!noted) return std::unexpected(pipe_failure(ENOENT, "no pipe folder is noted beside the nonce file (os error 2)"));
  fs::path path = *noted / *file;
  if (!fits(path)) return std::unexpected(pipe_failure(ENAMETOOLONG));
  return SocketPlace{std::move(path), false};
}

// Where the app listens, with its folder made: the runtime folder; else the session's runtime
// folder; else /tmp/mewlark-<uid> when that is free or already ours; else a fresh folder of /tmp
// with a name nobody could take first. Never a folder another user made.
std::expected<SocketPlace, PipeFailure> listen_place(std::string_view pipe_name) {
  auto file = socket_file_name(pipe_name);
  if (!file) return std::unexpected(file.error());
  if (fs::path path = runtime_folder() / *file; fits(path)) {
    std::error_code ec;
    fs::create_directories(path.parent_path().parent_path(), ec);
    if (ec) return std::unexpected(pipe_failure(ec.value()));
    if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(pipe_failure(errno));
    // The data folder is the user's own: a link in it was put there by the user.
    if (auto ours = check_private_folder(path.parent_path(), true); !ours) return std::unexpected(ours.error());
    return SocketPlace{std::move(path)};
  }
  SocketPlace place{.beside_nonce = false};
  auto usable = [&](const fs::path& dir) {
    if (!fits(dir / *file)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return check_private_folder(dir, false).has_value();
  };
  if (auto runtime = session_runtime_folder(); runtime && usable(*runtime)) {
    place.path = *runtime / *file;
  } else if (usable(tmp_folder())) {
    place.path = tmp_folder() / *file;
  } else {
    std::string templ = tmp_folder().native() + "-XXXXXX";
    if (!fits(fs::path(templ) / *file)) return std::unexpected(pipe_failure(ENAMETOOLONG));
    if (!::mkdtemp(templ.data())) return std::unexpected(pipe_failure(errno));
    place.path = fs::path(templ) / *file;
    place.fresh_folder = true;
  }
  // A fresh folder of an earlier launch goes once its sockets have (they are swept before this).
  if (auto earlier = noted_folder(); earlier && *earlier != place.path.parent_path() && is_fresh_folder(*earlier))
    ::rmdir(earlier->c_str());
  // The helpers learn the folder from the note (their environment may differ from the app's).
  if (auto noted = write_file_atomic(folder_note_path(), place.path.parent_path().native() + "\n"); !noted)
    return std::unexpected(pipe_failure(EIO, fmt::format("cannot note the pipe folder: {}", noted.error())));
  return place;
}

std::expected<sockaddr_un, PipeFailure> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() > kSunPathMax) return std::unexpected(pipe_failure(ENAMETOOLONG));
  std::memcpy(addr.sun_path, native.data(), native.size());
  return addr;
}

std::expected<ucred, PipeFailure> peer_cred_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(pipe_failure(errno));
  return cred;
}

std::expected<uint32_t, PipeFailure> peer_uid_of(int fd) {
  auto cred = peer_cred_of(fd);
  if (!cred) return std::unexpected(cred.error());
  return static_cast<uint32_t>(cred->uid);
}

// Socket files still bound by this process, removed at exit even when no destructor runs.
struct BoundSocket {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool fresh_folder = false;  // its folder was made for this launch and goes with it
};

struct BoundSockets {
  std::mutex mutex;
  std::vector<BoundSocket> entries;
};

BoundSockets& bound_sockets() {
  static auto* sockets = new BoundSockets;  // outlives static destructors; read at exit
  return *sockets;
}

// Removes the file only while it is still the socket we bound (and its folder, when made for it).
bool unlink_if_ours(const BoundSocket& socket) {
  struct stat st{};
  const bool removed = ::lstat(socket.path.c_str(), &st) == 0 && st.st_dev == socket.dev &&
                       st.st_ino == socket.ino && ::unlink(socket.path.c_str()) == 0;
  if (removed && socket.fresh_folder) ::rmdir(socket.path.parent_path().c_str());
  return removed;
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
    // The kernel's own record of who connected: the process id as seen from this namespace.
    auto cred = peer_cred_of(fd);
    if (!cred) return std::unexpected(cred.error());
    return PipeStream(stream.release(), static_cast<uint32_t>(cred->uid),
                      cred->pid > 0 ? static_cast<uint32_t>(cred->pid) : 0);
  }

 private:
  int fd_;
  BoundSocket bound_;
};

}  // namespace

std::expected<fs::path, PipeFailure> pipe_socket_path(std::string_view pipe_name) {
  auto place = connect_place(pipe_name);
  if (!place) return std::unexpected(place.error());
  return place->path;
}

std::vector<fs::path> pipe_socket_folders() {
  std::vector<fs::path> folders{runtime_folder()};
  for (const auto& dir : {session_runtime_folder(), std::optional<fs::path>(tmp_folder()), noted_folder()}) {
    if (dir && std::find(folders.begin(), folders.end(), *dir) == folders.end()) folders.push_back(*dir);
  }
  return folders;
}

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
  auto place = listen_place(pipe_name);
  if (!place) return std::unexpected(place.error());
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
  BoundSocket bound{.path = place->path, .fresh_folder = place->fresh_folder};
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
  // The folder is checked to be a private one of ours (noted_folder) unless it is the runtime
  // folder of our own data folder; the server's uid is checked once connected.
  auto place = connect_place(pipe_name);
  if (!place) return std::unexpected(place.error());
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

Pipes& system_pipes() {
  static LinuxPipes pipes;
  return pipes;
}

}  // namespace mewlark::platform

namespace mewlark {
platform::Pipes& DefaultBackend<platform::Pipes>::instance() { return platform::system_pipes(); }
}  // namespace mewlark
