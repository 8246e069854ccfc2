#pragma once
// Small file helpers with errors as values.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mewlark {

// Writes to a temporary file in the same folder, flushes it and renames it over `target`.
// The parent folder is created when missing. Error: the system's error text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);
// The whole file, or at most `max_bytes` of it. Error: the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  size_t max_bytes = SIZE_MAX);
// The last `max_bytes` of a regular file. Error when it is not a regular file.
std::expected<std::string, std::string> read_file_tail(const std::filesystem::path& path,
                                                       size_t max_bytes);
// Error text of an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int err);

}  // namespace mewlark
