#pragma once
// The newest agent files under a folder tree and a per-task cache of what the task's parser made
// of each. A file whose last-write time is unchanged is not opened again. A file that only grew
// since it was parsed is not read again from its start either: the parser keeps its working
// state between reads and is fed the appended lines alone (a file that shrank or was replaced
// is parsed again from the start).

#include <sys/types.h>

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

// What the cache remembers of how far a file was read.
struct ReadPosition {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t consumed = 0;   // bytes fed to the parser (whole lines only)
  std::string head;        // the file's first bytes (up to 64 of those fed), to see that they are unchanged
  std::string check;       // the bytes just before `consumed`, to see that they are unchanged
};

// Bytes of a file to feed to the parser: everything (`from_start`) or what was appended.
struct FileDelta {
  bool from_start = true;
  std::string bytes;
  int64_t modified_ms = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads the file (following links): only past `position` when it is the same file, longer, and
// its first bytes and the bytes before `position` are unchanged; else whole. Error: the system's
// text.
std::expected<FileDelta, std::string> read_file_delta(const std::filesystem::path& path,
                                                      const std::optional<ReadPosition>& position);

void log_read_failure(std::string_view message, const std::filesystem::path& path, std::string_view error);
// True when the text is valid UTF-8.
bool utf8_ok(std::string_view text);
std::string_view trim_line(std::string_view line);

// Runs a resumable parser over a whole text: lines split at line feeds, trimmed, blank ones skipped.
template <class Parser>
std::optional<typename Parser::Summary> parse_whole_text(std::string_view text, int64_t modified_ms,
                                                         const std::filesystem::path& path) {
  typename Parser::State state{};
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = trim_line(raw);
    if (!line.empty()) Parser::feed_line(state, line);
  }
  return Parser::finish(state, modified_ms, path);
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

    auto delta = read_file_delta(file.path, entry.position);
    if (!delta) {
      entry.position.reset();
      log_read_failure(read_failure_message, file.path, delta.error());
      return std::nullopt;
    }
    if (delta->from_start) {
      entry.state = State{};
      entry.pending.clear();
      entry.position = ReadPosition{delta->device, delta->inode, 0, {}};
    }
    std::string_view bytes = delta->bytes;
    // Only whole lines advance the state; the unfinished last line waits for its line feed.
    const size_t last_lf = bytes.rfind('\n');
    const std::string_view complete = last_lf == std::string_view::npos ? std::string_view() : bytes.substr(0, last_lf + 1);
    const std::string_view rest = bytes.substr(complete.size());
    if (!utf8_ok(complete) || !utf8_ok(rest)) {
      entry.position.reset();
      log_read_failure(read_failure_message, file.path, "stream did not contain valid UTF-8");
      return std::nullopt;
    }
    for (std::string_view raw : lines_of(complete)) {
      const std::string_view line = trim_line(raw);
      if (!line.empty()) Parser::feed_line(entry.state, line);
    }
    ReadPosition& position = *entry.position;
    if (position.consumed == 0) position.head.assign(complete.substr(0, std::min<size_t>(complete.size(), 64)));
    position.consumed += complete.size();
    if (!complete.empty()) {
      const size_t keep = std::min<size_t>(complete.size(), 64);
      position.check.assign(complete.substr(complete.size() - keep));
    }
    entry.pending.assign(rest);

    const std::string_view tail = trim_line(entry.pending);
    if (tail.empty()) {
      entry.summary = Parser::finish(entry.state, delta->modified_ms, file.path);
    } else {
      State with_tail = entry.state;
      Parser::feed_line(with_tail, tail);
      entry.summary = Parser::finish(with_tail, delta->modified_ms, file.path);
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
    std::string pending;  // the unfinished last line, not yet fed
    std::optional<ReadPosition> position;  // nullopt: read again from the start
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace mewlark::discovery
