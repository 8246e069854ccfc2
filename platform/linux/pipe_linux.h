#pragma once
// The pipe as a Unix-domain stream socket.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "mewlark/platform/pipe.h"

namespace mewlark::platform {

class LinuxPipes final : public Pipes {
 public:
  std::expected<std::unique_ptr<PipeListener>, PipeFailure> listen(std::string_view pipe_name,
                                                                  int backlog) override;
  std::expected<PipeStream, PipeFailure> connect(std::string_view pipe_name) override;
  uint32_t own_uid() const override;
};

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
