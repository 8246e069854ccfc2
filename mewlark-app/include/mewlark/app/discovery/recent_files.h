#pragma once
// The newest agent files under a folder tree and a per-task cache of what the task's parser made
// of each. Only regular files are listed and read (never a link, a FIFO or a device), and a read
// takes a bounded part of a file. A file whose last-write time is unchanged is not opened again. A file that only grew
// since it was parsed is not read again from its start either: the parser keeps its working
// state between reads and is fed the appended lines alone (a file that shrank or was replaced
// is parsed again from the start).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mewlark/base/lines.h"
#include "mewlark/base/text.h"

namespace mewlark::platform {
class FolderWatch;
}  // namespace mewlark::platform

namespace mewlark::discovery {

struct RecentFile {
  // Last-write time in platform file-time units (100 ns since 1601), links not followed.
  int64_t modified = 0;
  std::filesystem::path path;
};

// The outcome of a listing: nullopt when the root cannot be read (nothing logged), the newest
// `limit` files (newest first), or the error of a folder whose entries could not be read.
using RecentListing = std::expected<std::optional<std::vector<RecentFile>>, std::string>;

// Files with the extension "jsonl" anywhere under `root`, depth first; folders reached through
// links are not entered. A folder that cannot be opened is logged at DEBUG with
// `folder_failure_message` and skipped.
RecentListing recent_jsonl_files(const std::filesystem::path& root, size_t limit,
                                 std::string_view folder_failure_message);

// The listing of `recent_jsonl_files`, kept up to date from folder change notices: the tree is
// walked once (and a watch set on each folder), then a pass looks only at the entries that
// changed, so an unchanged tree costs no file-system call. It walks again whenever notices were
// lost, a folder came or went, the root changed or was gone, or a folder could not be opened
// (logged in every such pass, as a plain listing does); without notices at all it walks in every
// pass. Files of equal last-write time keep the order in which they became known.
class WatchedJsonlTree {
 public:
  explicit WatchedJsonlTree(std::string folder_failure_message);
  ~WatchedJsonlTree();
  WatchedJsonlTree(const WatchedJsonlTree&) = delete;
  WatchedJsonlTree& operator=(const WatchedJsonlTree&) = delete;

  // The same outcome as `recent_jsonl_files(root, limit, ...)`.
  RecentListing list(const std::filesystem::path& root, size_t limit);
  // Metadata reads (stat calls) made so far, walks and changed entries alike.
  uint64_t metadata_reads() const { return metadata_reads_; }

 private:
  struct Known {
    int64_t modified = 0;
    uint64_t order = 0;
  };
  void apply_changes();

  std::string folder_failure_message_;
  std::filesystem::path root_;
  std::unique_ptr<platform::FolderWatch> watch_;
  std::unordered_map<int, std::filesystem::path> folders_;  // watch id -> folder
  std::unordered_map<std::string, Known> files_;            // every listed-kind file of the tree
  uint64_t next_order_ = 0;
  bool complete_ = false;  // files_ is the whole tree and the watch covers every folder
  bool dirty_ = true;
  size_t listed_limit_ = 0;
  std::vector<RecentFile> listing_;
  uint64_t metadata_reads_ = 0;
};

// How much of a file one read takes. A file, or the part appended since the last read, that is
// longer is read as its first `kHeadWindowBytes` (whole lines: where the session started) and its
// last bytes up to the window (whole lines: where it is now), and the middle is skipped. A line
// longer than the window is never fed. So no file in the agents' folders, however large or
// however fast it grows, makes a pass read or hold more than this.
inline constexpr size_t kReadWindowBytes = 8 * 1024 * 1024;
inline constexpr size_t kHeadWindowBytes = 1024 * 1024;

// What the cache remembers of how far a file was read.
struct ReadPosition {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t consumed = 0;   // bytes read past (whole lines only, unless `skipping`)
  bool skipping = false;   // `consumed` lies inside a line that is too long to feed: drop to its end
  std::string head;        // the file's first bytes (up to 64), to see that they are unchanged
  std::string check;       // the bytes just before `consumed` (up to 64), to see that they are unchanged
};

// The lines of one read, in file order: `head` (from the file's start, only when the read starts
// over and skips a middle), then `lines`; `rest` is the unfinished last line (not consumed).
struct LinesRead {
  bool from_start = true;
  std::string head;
  std::string lines;
  std::string rest;
  ReadPosition position;
  int64_t modified_ms = 0;
};

// Reads a regular file (`RegularFile::open`: no link, FIFO or device) from where the last read
// stopped when it is the same file, longer, and its first bytes and the bytes before `position`
// are unchanged; else from its start. At most `kReadWindowBytes` are read. Error: the system's
// text, or "not a regular file".
std::expected<LinesRead, std::string> read_new_lines(const std::filesystem::path& path,
                                                     const std::optional<ReadPosition>& position);

void log_read_failure(std::string_view message, const std::filesystem::path& path, std::string_view error);
std::string_view trim_line(std::string_view line);

// Feeds the parser every trimmed, non-blank line of `text` that is valid UTF-8 (a line a crash
// left half written is skipped, the rest of the file still counts).
template <class Parser>
void feed_lines(typename Parser::State& state, std::string_view text) {
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = trim_line(raw);
    if (!line.empty() && is_valid_utf8(line)) Parser::feed_line(state, line);
  }
}

// A parser the cache can resume. `Parser::State` is its working state (default-constructed
// empty); `feed_line` takes one trimmed, non-blank line; `finish` makes the summary of the state
// for the file's last-write time (Unix ms) and path, without changing the state.
template <class Parser>
class TranscriptCache {
 public:
  using Summary = typename Parser::Summary;
  using State = typename Parser::State;

  // Drops every entry whose path is not in the listing.
  void prune(const std::vector<RecentFile>& listing) {
    std::erase_if(entries_, [&](const auto& item) {
      for (const auto& file : listing)
        if (file.path == item.second.path) return false;
      return true;
    });
  }

  // The summary of a listed file: the cached one while its listed time is unchanged, else read
  // (the appended part only when possible) and parsed.
  std::optional<Summary> summary_for(const RecentFile& file, std::string_view read_failure_message) {
    const std::string key = file.path.native();
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.modified == file.modified) return found->second.summary;
    Entry& entry = found != entries_.end() ? found->second : entries_[key];
    entry.path = file.path;
    entry.modified = file.modified;
    entry.summary.reset();

    auto read = read_new_lines(file.path, entry.position);
    if (!read) {
      entry.position.reset();
      log_read_failure(read_failure_message, file.path, read.error());
      return std::nullopt;
    }
    if (read->from_start) entry.state = State{};
    feed_lines<Parser>(entry.state, read->head);
    feed_lines<Parser>(entry.state, read->lines);
    entry.position = std::move(read->position);

    // The unfinished last line counts for this summary, but the state waits for its line feed
    // (it is read again with what follows it).
    const std::string_view tail = trim_line(read->rest);
    if (tail.empty() || !is_valid_utf8(tail)) {
      entry.summary = Parser::finish(entry.state, read->modified_ms, file.path);
    } else {
      State with_tail = entry.state;
      Parser::feed_line(with_tail, tail);
      entry.summary = Parser::finish(with_tail, read->modified_ms, file.path);
    }
    return entry.summary;
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::filesystem::path path;
    int64_t modified = 0;
    std::optional<Summary> summary;
    State state{};
    std::optional<ReadPosition> position;  // nullopt: read again from the start
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace mewlark::discovery
