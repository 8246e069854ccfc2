#pragma once
// Reading a file of our own data folder (the nonce, the pipe-folder note, the usage files, the
// diagnostics store, the editor bridge's results) as the agents' files are read, with a record of
// any refusal.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

// Opened as `RegularFile::open` (fs.h) does, so that nothing put in its place (a FIFO, a link to
// a device, a folder, a sparse file of terabytes) can hold, redirect or flood a reader, and read
// whole when it is no larger than `max_bytes`. None when nothing is there. A file refused is
// logged at WARN under `log_target` ("own file refused", with `path` and `error`). Error: as
// read_regular_file_nofollow.
std::expected<std::optional<std::string>, std::string> read_own_file(const std::filesystem::path& path,
                                                                     size_t max_bytes, std::string_view log_target);

}  // namespace mewlark
