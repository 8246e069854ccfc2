#pragma once
// Small file helpers with errors as values.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

// Writes to a temporary file in the same folder ("<name>.tmp-<nonce>", locked while in use),
// flushes it and renames it over `target`, then removes the stale temporary files that earlier
// writes of `target` left behind. The parent folder is created when missing. Error: the system's
// error text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view bytes);
// Files that other programs save too (an agent's settings, a shell's start-up file, an editor's
// extension list) are edited read-edit-write: the file is read, the new text worked out, and the
// rename that replaces it happens only while the file still holds exactly the bytes that were
// read, checked just before the rename. When it does not, someone saved it meanwhile: nothing is
// replaced, and the caller reads it again and redoes its edit, so their save is never lost.
//
// What a file held when it was read for an edit: its bytes, or none when it did not exist.
using FileContent = std::optional<std::string>;
// The file's bytes for an edit: none when it does not exist; an error for anything but a regular
// file no larger than `max_bytes` (see read_regular_file).
std::expected<FileContent, std::string> read_for_edit(const std::filesystem::path& path, size_t max_bytes);
// True when `path` holds exactly `expected` (none: it does not exist), read just now.
bool file_still_holds(const std::filesystem::path& path, const FileContent& expected);
// How a replacement ended: done, or left undone because the target changed since it was read.
enum class Replaced { Done, TargetChanged };
// A new text written in full to a temporary file beside its target, not yet in place.
struct StagedFile {
  std::filesystem::path temp;
  std::filesystem::path target;
};
// Writes `bytes` to a temporary file beside `target` (flushed, with the target's permissions);
// the parent folder is created when missing. Error: the system's error text.
std::expected<StagedFile, std::string> stage_file(const std::filesystem::path& target, std::string_view bytes);
// Renames the staged file over its target when the target still holds `expected`, checked just
// before the rename; otherwise the temporary file is removed and the target left as it is.
std::expected<Replaced, std::string> commit_staged_if_unchanged(const StagedFile& staged, const FileContent& expected);
// stage_file and commit_staged_if_unchanged in one step.
std::expected<Replaced, std::string> replace_file_if_unchanged(const std::filesystem::path& target,
                                                               const FileContent& expected, std::string_view bytes);
// Removes `target` when it still holds `expected` (a missing file counts as removed).
std::expected<Replaced, std::string> remove_file_if_unchanged(const std::filesystem::path& target,
                                                              const FileContent& expected);
// Runs `hook` with the target's path just before every check of an if-unchanged replacement or
// removal, for as long as the object lives (tests save the file "meanwhile" with it).
class ScopedBeforeReplaceCheck {
 public:
  explicit ScopedBeforeReplaceCheck(std::function<void(const std::filesystem::path&)> hook);
  ~ScopedBeforeReplaceCheck();
  ScopedBeforeReplaceCheck(const ScopedBeforeReplaceCheck&) = delete;
  ScopedBeforeReplaceCheck& operator=(const ScopedBeforeReplaceCheck&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};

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
