#pragma once
// The per-user pipe between the application and its helpers. On Linux the pipe name
// "\\.\pipe\mewlark-<user>-<nonce>" is served by a Unix-domain stream socket in the runtime
// folder (0700 folder, 0600 socket); the fake hands out socketpair ends inside the process.
// Every stream is non-blocking and close-on-exec, ready to be adopted by an event loop.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mewlark/base/backend.h"

namespace mewlark::platform {

// A failed pipe operation: the errno value and its one-line text ("... (os error N)").
struct PipeFailure {
  int os_error = 0;
  std::string text;
};
PipeFailure pipe_failure(int os_error);
PipeFailure pipe_failure(int os_error, std::string text);

// One connected end, owning its descriptor, with the user id of the process at the other end.
class PipeStream {
 public:
  PipeStream() = default;
  PipeStream(int fd, uint32_t peer_uid) : fd_(fd), peer_uid_(peer_uid) {}
  PipeStream(PipeStream&& other) noexcept;
  PipeStream& operator=(PipeStream&& other) noexcept;
  ~PipeStream();

  int native_handle() const { return fd_; }
  uint32_t peer_uid() const { return peer_uid_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_ = -1;
  uint32_t peer_uid_ = 0;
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
}  // namespace mewlark::platform
