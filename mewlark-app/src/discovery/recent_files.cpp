#include "mewlark/app/discovery/recent_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_set>

#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/base/time.h"
#include "mewlark/platform/folder_watch.h"

namespace mewlark::discovery {

namespace {

int64_t filetime_of(const struct timespec& time) { return unix_to_filetime(time.tv_sec, time.tv_nsec); }

// What one walk of a tree met.
struct JsonlWalk {
  bool root_found = false;
  bool folder_failed = false;   // some folder could not be opened (and was logged)
  uint64_t metadata_reads = 0;  // stat calls made
};

struct JsonlWalkVisitor {
  std::function<void(const std::filesystem::path& folder)> folder;
  std::function<void(const std::filesystem::path& folder, std::string_view name, int64_t modified)> file;
};

// "a.jsonl" and "b.x.jsonl" have the extension; ".jsonl" (only a leading dot) has none. The name
// must be valid UTF-8 too.
bool is_jsonl_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl" && is_valid_utf8(name);
}

void keep_newest(std::vector<RecentFile>& kept, std::vector<uint64_t>& orders, size_t limit, int64_t modified,
                 uint64_t order, const std::function<std::filesystem::path()>& path) {
  // Newest first; equal times keep the order given.
  auto newer = [&](int64_t m1, uint64_t o1, size_t at) {
    return m1 != kept[at].modified ? m1 > kept[at].modified : o1 < orders[at];
  };
  if (limit == 0) return;
  if (kept.size() == limit && !newer(modified, order, kept.size() - 1)) return;
  size_t at = kept.size();
  while (at > 0 && newer(modified, order, at - 1)) --at;
  kept.insert(kept.begin() + static_cast<ptrdiff_t>(at), RecentFile{modified, path()});
  orders.insert(orders.begin() + static_cast<ptrdiff_t>(at), order);
  if (kept.size() > limit) {
    kept.pop_back();
    orders.pop_back();
  }
}

std::expected<JsonlWalk, std::string> walk_jsonl_tree(const std::filesystem::path& root,
                                                      std::string_view folder_failure_message,
                                                      const JsonlWalkVisitor& visit) {
  JsonlWalk walk;
  struct stat root_info {};
  ++walk.metadata_reads;
  if (::stat(root.c_str(), &root_info) != 0) return walk;
  walk.root_found = true;
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const std::filesystem::path folder = std::move(stack.back());
    stack.pop_back();
    // Told before the folder is read, so that a watch set up here misses no later change.
    if (visit.folder) visit.folder(folder);
    // The root may be a link (an agent's folder kept elsewhere, as the user set it up); a folder
    // below it is opened only as the real folder the walk saw, never through a link put there
    // since.
    const int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder == root ? 0 : O_NOFOLLOW);
    const int opened = ::open(folder.c_str(), folder_flags);
    DIR* dir = opened >= 0 ? ::fdopendir(opened) : nullptr;
    if (!dir && opened >= 0) ::close(opened);
    if (!dir) {
      walk.folder_failed = true;
      MK_DEBUG(kLogTarget, folder_failure_message, log::display("path", folder),
               log::display("error", os_error_text(errno)));
      continue;
    }
    const int dir_fd = ::dirfd(dir);
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir);
      if (!item) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(dir);
          return std::unexpected(os_error_text(err));
        }
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      // Names that can never be listed need no metadata, except folders to descend into.
      const bool candidate_name = is_jsonl_name(name);
      if (!candidate_name && item->d_type != DT_DIR && item->d_type != DT_UNKNOWN) continue;
      struct stat info {};
      ++walk.metadata_reads;
      if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links are never entered: only real folders are pushed.
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(folder / name);
        continue;
      }
      // Only regular files are listed: a link, a FIFO or a device is never read, so it takes no
      // place among the newest files either.
      if (!candidate_name || !S_ISREG(info.st_mode)) continue;
      visit.file(folder, name, filetime_of(info.st_mtim));
    }
    ::closedir(dir);
  }
  return walk;
}

}  // namespace

RecentListing recent_jsonl_files(const std::filesystem::path& root, size_t limit,
                                 std::string_view folder_failure_message) {
  // Only the newest `limit` files are kept while walking (newest first, ties in walk order),
  // so a large tree costs no allocation per file.
  std::vector<RecentFile> kept;
  uint64_t order = 0;
  std::vector<uint64_t> orders;
  JsonlWalkVisitor visit;
  visit.file = [&](const std::filesystem::path& folder, std::string_view name, int64_t modified) {
    keep_newest(kept, orders, limit, modified, order++, [&] { return folder / name; });
  };
  auto walk = walk_jsonl_tree(root, folder_failure_message, visit);
  if (!walk) return std::unexpected(walk.error());
  if (!walk->root_found) return std::optional<std::vector<RecentFile>>();
  return std::optional<std::vector<RecentFile>>(std::move(kept));
}

WatchedJsonlTree::WatchedJsonlTree(std::string folder_failure_message)
    : folder_failure_message_(std::move(folder_failure_message)) {}

WatchedJsonlTree::~WatchedJsonlTree() = default;

void WatchedJsonlTree::apply_changes() {
  // A file written and touched gives several notices: each changed path is looked at once.
  std::vector<std::filesystem::path> changed;
  std::unordered_set<std::string> seen;
  for (const auto& event : watch_->drain()) {
    if (!complete_) return;
    auto folder = folders_.find(event.watch);
    if (event.change != platform::FolderChange::Entry || folder == folders_.end()) {
      // Lost notices, a folder that came or went: only a walk knows the tree again (and watches
      // the new folders).
      complete_ = false;
      return;
    }
    if (!is_jsonl_name(event.name)) continue;
    std::filesystem::path path = folder->second / event.name;
    if (seen.insert(path.native()).second) changed.push_back(std::move(path));
  }
  for (const auto& path : changed) {
    struct stat info {};
    ++metadata_reads_;
    if (::lstat(path.c_str(), &info) != 0) {
      if (files_.erase(path.native()) > 0) dirty_ = true;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      complete_ = false;
      return;
    }
    if (!S_ISREG(info.st_mode)) {
      if (files_.erase(path.native()) > 0) dirty_ = true;
      continue;
    }
    const int64_t modified = filetime_of(info.st_mtim);
    auto [known, inserted] = files_.try_emplace(path.native(), Known{modified, next_order_});
    if (inserted) ++next_order_;
    else if (known->second.modified == modified) continue;
    known->second.modified = modified;
    dirty_ = true;
  }
}

RecentListing WatchedJsonlTree::list(const std::filesystem::path& root, size_t limit) {
  if (root != root_) {
    root_ = root;
    complete_ = false;
  }
  if (complete_ && watch_) apply_changes();
  if (!complete_) {
    files_.clear();
    folders_.clear();
    next_order_ = 0;
    dirty_ = true;
    // The watch is opened with the first folder: a pass over a root that does not exist (most
    // users have no such agent) opens and closes nothing.
    watch_.reset();
    bool watched = true;
    JsonlWalkVisitor visit;
    visit.folder = [&](const std::filesystem::path& folder) {
      if (!watched) return;
      if (!watch_) watch_ = platform::folder_watching().open();
      if (!watch_) {
        watched = false;
        return;
      }
      if (auto id = watch_->add(folder)) folders_[*id] = folder;
      else watched = false;
    };
    visit.file = [&](const std::filesystem::path& folder, std::string_view name, int64_t modified) {
      files_[(folder / name).native()] = Known{modified, next_order_++};
    };
    auto walk = walk_jsonl_tree(root, folder_failure_message_, visit);
    if (!walk) return std::unexpected(walk.error());
    metadata_reads_ += walk->metadata_reads;
    if (!walk->root_found) return std::optional<std::vector<RecentFile>>();
    // Without a watch on every folder (none offered, limit reached) or with a folder that could
    // not be opened, the next pass walks again, exactly as a plain listing does.
    complete_ = watched && watch_ && !walk->folder_failed;
    if (!watched) watch_.reset();
  }
  if (dirty_ || limit != listed_limit_) {
    std::vector<RecentFile> kept;
    std::vector<uint64_t> orders;
    for (const auto& [path, known] : files_)
      keep_newest(kept, orders, limit, known.modified, known.order, [&] { return std::filesystem::path(path); });
    listing_ = std::move(kept);
    listed_limit_ = limit;
    dirty_ = false;
  }
  return std::optional<std::vector<RecentFile>>(listing_);
}

std::expected<LinesRead, std::string> read_new_lines(const std::filesystem::path& path,
                                                     const std::optional<ReadPosition>& position) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  const uint64_t size = file->size();
  LinesRead out;
  const int64_t filetime = unix_to_filetime(file->modified_seconds(), file->modified_nanoseconds());
  out.modified_ms = filetime_to_unix_ms(static_cast<uint32_t>(static_cast<uint64_t>(filetime) & 0xffffffffu),
                                        static_cast<uint32_t>(static_cast<uint64_t>(filetime) >> 32));

  auto unchanged = [&](const std::string& expected, uint64_t at) {
    if (expected.empty()) return true;
    auto seen = file->read_at(at, expected.size());
    return seen && *seen == expected;
  };
  // Asked for because the file's time changed: only a file that grew (an agent appending lines)
  // is read from where the last read stopped, and only when its first bytes and the bytes before
  // that point are the ones read last time. A file rewritten in place, to the same length or
  // longer, is read again from the start.
  const bool resume = position && position->device == file->device() && position->inode == file->inode() &&
                      size > position->consumed && position->consumed >= position->check.size() &&
                      unchanged(position->head, 0) &&
                      unchanged(position->check, position->consumed - position->check.size());
  out.from_start = !resume;
  ReadPosition& next = out.position;
  if (resume) {
    next = *position;
  } else {
    next.device = file->device();
    next.inode = file->inode();
    auto head = file->read_at(0, 64);
    if (!head) return std::unexpected(head.error());
    next.head = std::move(*head);
  }

  uint64_t start = next.consumed;
  bool skipping = next.skipping;
  if (size - start > kReadWindowBytes) {
    // Too much for one read: where the session began (a fresh read) and where it is now.
    if (!resume) {
      auto head = file->read_at(0, kHeadWindowBytes);
      if (!head) return std::unexpected(head.error());
      const size_t last_lf = head->rfind('\n');
      head->resize(last_lf == std::string::npos ? 0 : last_lf + 1);
      out.head = std::move(*head);
    }
    // One byte before the window: when it ends a line, the window starts at a line start.
    start = size - (kReadWindowBytes - kHeadWindowBytes) - 1;
    skipping = true;
  }
  auto bytes = file->read_at(start, static_cast<size_t>(size - start));
  if (!bytes) return std::unexpected(bytes.error());
  size_t dropped = 0;
  if (skipping) {
    const size_t lf = bytes->find('\n');
    dropped = lf == std::string::npos ? bytes->size() : lf + 1;
    skipping = lf == std::string::npos;
  }
  // Only whole lines are consumed; the unfinished last line is read again next time.
  const size_t last_lf = bytes->rfind('\n');
  const size_t end = last_lf == std::string::npos || last_lf < dropped ? dropped : last_lf + 1;
  out.rest.assign(*bytes, end);
  bytes->resize(end);
  bytes->erase(0, dropped);
  out.lines = std::move(*bytes);
  next.consumed = start + end;
  next.skipping = skipping;
  const uint64_t keep = std::min<uint64_t>(next.consumed, 64);
  auto check = file->read_at(next.consumed - keep, static_cast<size_t>(keep));
  if (!check) return std::unexpected(check.error());
  next.check = std::move(*check);
  return out;
}

void log_read_failure(std::string_view message, const std::filesystem::path& path, std::string_view error) {
  MK_DEBUG(kLogTarget, message, log::display("path", path), log::display("error", error));
}

std::string_view trim_line(std::string_view line) { return trim_ws(line); }

}  // namespace mewlark::discovery
