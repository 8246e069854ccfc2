#pragma once
// The per-user pipe between the application and its helpers. On Linux the pipe name
// "\\.\pipe\mewlark-<user>-<nonce>" is served by a Unix-domain stream socket in the runtime
// folder (0700 folder, 0600 socket); the fake hands out socketpair ends inside the process.
// Every stream is non-blocking and close-on-exec, ready to be adopted by an event loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"

namespace mewlark::platform {

// A failed pipe operation: the errno value and its one-line text ("... (os error N)").
struct PipeFailure {
  int os_error = 0;
  std::string text;
};
PipeFailure pipe_failure(int os_error);
PipeFailure pipe_failure(int os_error, std::string text);

// One connected end, owning its descriptor, with the user id of the process at the other end and,
// where the system tells it, that process's id (as it connected; 0 when unknown).
class PipeStream {
 public:
  PipeStream() = default;
  PipeStream(int fd, uint32_t peer_uid, uint32_t peer_pid = 0) : fd_(fd), peer_uid_(peer_uid), peer_pid_(peer_pid) {}
  PipeStream(PipeStream&& other) noexcept;
  PipeStream& operator=(PipeStream&& other) noexcept;
  ~PipeStream();

  int native_handle() const { return fd_; }
  uint32_t peer_uid() const { return peer_uid_; }
  uint32_t peer_pid() const { return peer_pid_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_ = -1;
  uint32_t peer_uid_ = 0;
  uint32_t peer_pid_ = 0;
};

// The listening end. Its handle becomes readable when a client is waiting to be accepted.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  virtual int native_handle() const = 0;
  // One waiting client; EAGAIN when none is waiting.
  virtual std::expected<PipeStream, PipeFailure> accept() = 0;
};

class Pipes {
 public:
  virtual ~Pipes() = default;
  // Starts serving the pipe name. `backlog` is how many clients may wait to be accepted before
  // further clients are told the pipe is busy.
  virtual std::expected<std::unique_ptr<PipeListener>, PipeFailure> listen(std::string_view pipe_name,
                                                                          int backlog) = 0;
  // Connects without blocking: EAGAIN when the server is busy, ENOENT or ECONNREFUSED when
  // nobody serves the name.
  virtual std::expected<PipeStream, PipeFailure> connect(std::string_view pipe_name) = 0;
  // The user id this process runs as (what peers are compared with).
  virtual uint32_t own_uid() const = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::Pipes> {
  static platform::Pipes& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline Pipes& pipes() { return Backend<Pipes>::get(); }
using ScopedPipes = ScopedBackend<Pipes>;

// The system's own pipes, whatever backend a test installed (a test's real server or client).
Pipes& system_pipes();

// The socket files behind the system's pipes: the same places whatever backend is installed.
//
// The socket file a client connects to for a pipe name: "<runtime folder>/<name after
// \\.\pipe\>.sock", the runtime folder being the one beside the nonce file. When that path does
// not fit a socket address, the server listens in another private folder of the user's (the
// session's $XDG_RUNTIME_DIR/mewlark, else /tmp/mewlark-<uid> when free or already ours, else a
// fresh /tmp/mewlark-<uid>-XXXXXX) and names it in "session.pipe-folder" beside the nonce file;
// clients read it there (ENOENT without one). Names without the pipe prefix, or whose last part
// could leave the folder, are refused (EINVAL).
std::expected<std::filesystem::path, PipeFailure> pipe_socket_path(std::string_view pipe_name);
// The folders socket files of pipe names can live in: the runtime folder beside the nonce file,
// then the other places above (the noted one included).
std::vector<std::filesystem::path> pipe_socket_folders();
// Removes the socket files this process serves, each only while it is still the socket this
// process bound (the same runs at process exit). Result: the paths removed.
std::vector<std::filesystem::path> remove_served_pipe_sockets();
}  // namespace mewlark::platform
