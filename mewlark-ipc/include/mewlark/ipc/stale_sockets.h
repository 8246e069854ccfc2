#pragma once
// Socket files that earlier runs of the application left behind (a crash, a kill, `quit_app`):
// each launch serves a new name, so nobody would ever remove them otherwise.

#include <filesystem>
#include <string_view>
#include <vector>

namespace mewlark::ipc {

// True for a file name the pipe of some launch is served under: "mewlark-<user part>-<nonce>.sock"
// with a user part of lower-case ASCII letters, digits, '-' and '_' and a 16-character
// lower-case hexadecimal nonce.
bool is_pipe_socket_file_name(std::string_view name);

// Removes, in both socket folders (the runtime folder and the /tmp fallback), every socket file
// of this user named like a pipe socket that refuses connections (nobody listens on it), except
// the one of `current_pipe_name`. Logs INFO "removed stale pipe socket" with `path` for each.
// Result: the paths removed.
std::vector<std::filesystem::path> remove_stale_pipe_sockets(std::string_view current_pipe_name);

}  // namespace mewlark::ipc
