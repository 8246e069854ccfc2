#pragma once
// Small file helpers with errors as values.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mewlark {

// Writes to a temporary file in the same folder ("<name>.tmp-<nonce>", locked while in use),
// flushes it and renames it over `target`, then removes the stale temporary files that earlier
// writes of `target` left behind. The parent folder is created when missing. Error: the system's
// error text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);
// Removes our temporary files of `target` ("<name>.tmp-" and 16 lower-case hexadecimal digits)
// that no writer can be using: regular files of this user, not locked by a writer, and not
// written to for `min_age`. Anything else beside the target stays. How many were removed.
size_t remove_stale_temp_files(const std::filesystem::path& target,
                               std::chrono::seconds min_age = std::chrono::minutes(10));
// The whole file, or at most `max_bytes` of it. Error: the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  size_t max_bytes = SIZE_MAX);
// The whole of a regular file no larger than `max_bytes`. Anything else (a FIFO, a device, a
// folder) is refused without blocking, and so is a larger file, so that a configuration read
// can neither hang nor run for long. Error: the system's error text, "not a regular file", or
// "larger than the N MiB limit (M bytes)".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);
// The last `max_bytes` of a regular file. Error when it is not a regular file.
std::expected<std::string, std::string> read_file_tail(const std::filesystem::path& path,
                                                       size_t max_bytes);
// Creates `dir` and any missing parents, then leaves `dir`, and each folder above it up to and
// including `top` when `dir` lies inside `top`, open to their owner alone (0700). Our data and
// logs hold what agents do; other users of the machine must not read them.
// Error: the system's error text.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir,
                                                            const std::filesystem::path& top = {});
// Error text of an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int err);

}  // namespace mewlark
