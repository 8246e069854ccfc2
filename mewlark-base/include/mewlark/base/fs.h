#pragma once
// Small file helpers with errors as values.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// replaced, and the caller reads it again and redoes its edit, so their save is never lost. The
// moment just before each check passes through the process's ReplaceCheck (replace_check.h).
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
// A file of someone else's folder (an agent's transcripts, histories, credentials) opened for
// reading, so that nothing lying there can hang, redirect or flood the reader: the last component
// of the path must not be a link (O_NOFOLLOW), the open never waits (O_NONBLOCK: a FIFO would
// wait for a writer), and anything but a regular file (a FIFO, a device such as /dev/zero, a
// folder) is refused once opened (fstat). Reads never go past the size seen at the open, so a
// file that keeps growing cannot keep a reader busy either.
class RegularFile {
 public:
  // Error: the system's error text ("Too many levels of symbolic links (os error 40)" for a
  // link), or "not a regular file".
  static std::expected<RegularFile, std::string> open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  uint64_t size() const { return size_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // Last write time, in seconds and nanoseconds since 1970.
  int64_t modified_seconds() const { return modified_seconds_; }
  int64_t modified_nanoseconds() const { return modified_nanoseconds_; }

  // At most `max_bytes` from `offset`, and nothing at or past `size()`.
  std::expected<std::string, std::string> read_at(uint64_t offset, size_t max_bytes) const;
  // The end of the file in at most `max_bytes`, beginning at a line start: when the file is
  // longer, the cut line at the front of the window is left out (all of it, when no line feed
  // follows it in the window).
  std::expected<std::string, std::string> tail_lines(size_t max_bytes) const;

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  int64_t modified_seconds_ = 0;
  int64_t modified_nanoseconds_ = 0;
};

// The whole of a file opened as `RegularFile::open` does, when it is no larger than `max_bytes`.
// Error: as `RegularFile::open`, or "larger than the N MiB limit (M bytes)".
std::expected<std::string, std::string> read_regular_file_nofollow(const std::filesystem::path& path,
                                                                   size_t max_bytes);
// As read_regular_file_nofollow, but none when nothing is there (see own_file.h).
std::expected<std::optional<std::string>, std::string> read_regular_file_nofollow_if_present(
    const std::filesystem::path& path, size_t max_bytes);
// The end of a regular file, as `RegularFile::tail_lines` gives it.
std::expected<std::string, std::string> read_regular_tail_lines(const std::filesystem::path& path,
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
