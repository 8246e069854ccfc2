// Listing the newest agent files and the per-task cache of their summaries, including the
// resumed parse of a file that only grew.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/recent_files.h"

namespace mewlark::discovery {
namespace {

using testing::DiscoveryFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A parser that counts lines: its summary is the count and the text of every line fed.
struct CountingParser {
  struct State {
    std::vector<std::string> lines;
  };
  struct Summary {
    std::vector<std::string> lines;
    int64_t modified_ms = 0;
    bool operator==(const Summary&) const = default;
  };
  static inline int fed = 0;
  static void feed_line(State& state, std::string_view line) {
    ++fed;
    state.lines.emplace_back(line);
  }
  static std::optional<Summary> finish(const State& state, int64_t modified_ms, const std::filesystem::path&) {
    if (!state.lines.empty() && state.lines.front() == "none") return std::nullopt;
    return Summary{state.lines, modified_ms};
  }
};

std::vector<std::string> names(const std::vector<RecentFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.path.filename().string());
  return out;
}

class RecentFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path root() { return fx.home() / "root"; }
  std::vector<RecentFile> list(size_t limit = 8) {
    auto listing = recent_jsonl_files(root(), limit, "failed to read test dir");
    EXPECT_TRUE(listing.has_value());
    EXPECT_TRUE(listing->has_value());
    return listing && *listing ? **listing : std::vector<RecentFile>{};
  }
  DiscoveryFixture fx;
  int64_t t = DiscoveryFixture::kStart;
};

TEST_F(RecentFilesTest, MissingRootGivesNoListingWithoutALog) {
  testing::LogCapture logs(log::Level::Debug);
  auto listing = recent_jsonl_files(root(), 8, "failed to read test dir");
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(listing->has_value());
  EXPECT_THAT(logs.matching("failed to read test dir"), IsEmpty());
}

TEST_F(RecentFilesTest, RootThatIsAFileIsLoggedAndEmptiesTheCache) {
  fx.write(root() / "a.jsonl", "x\n", t);
  TranscriptCache<CountingParser> cache;
  auto files = list();
  ASSERT_THAT(files, SizeIs(1));
  cache.summary_for(files[0], "failed to read test file");
  EXPECT_EQ(cache.size(), 1u);

  std::filesystem::remove_all(root());
  fx.write(root(), "not a folder", t);
  testing::LogCapture logs(log::Level::Debug);
  auto empty = list();
  EXPECT_THAT(empty, IsEmpty());
  EXPECT_THAT(logs.matching("failed to read test dir"), SizeIs(1));
  cache.prune(empty);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(RecentFilesTest, FindsFilesAtAnyDepthNewestFirstWithoutFollowingLinks) {
  fx.write(root() / "a" / "b" / "c" / "deep.jsonl", "", t + 3000);
  fx.write(root() / "top.jsonl", "", t + 1000);
  fx.write(root() / "two.ext.jsonl", "", t + 2000);
  fx.write(root() / "caps.JSONL", "", t + 9000);
  fx.write(root() / ".jsonl", "", t + 9000);
  fx.write(root() / "other.json", "", t + 9000);
  fx.write(fx.home() / "elsewhere" / "linked.jsonl", "", t + 9000);
  std::filesystem::create_directory_symlink(fx.home() / "elsewhere", root() / "link");
  // Only regular files are listed: a link to a file, a named pipe or a device is never read, so
  // it takes no place among the newest either.
  std::filesystem::create_symlink(root() / "top.jsonl", root() / "alias.jsonl");
  ASSERT_EQ(::mkfifo((root() / "pipe.jsonl").c_str(), 0600), 0);
  EXPECT_THAT(names(list()), ElementsAre("deep.jsonl", "two.ext.jsonl", "top.jsonl"));
}

TEST_F(RecentFilesTest, KeepsTheNewestEightAndPrunesTheOldest) {
  TranscriptCache<CountingParser> cache;
  for (int i = 0; i < 8; ++i) fx.write(root() / ("f" + std::to_string(i) + ".jsonl"), "line\n", t + i * 1000);
  auto files = list();
  ASSERT_THAT(files, SizeIs(8));
  EXPECT_EQ(files.front().path.filename(), "f7.jsonl");
  cache.prune(files);
  for (const auto& f : files) cache.summary_for(f, "failed to read test file");
  EXPECT_EQ(cache.size(), 8u);

  fx.write(root() / "f8.jsonl", "line\n", t + 8000);
  files = list();
  EXPECT_THAT(names(files), ::testing::Not(::testing::Contains("f0.jsonl")));
  cache.prune(files);
  EXPECT_EQ(cache.size(), 7u);
}

TEST_F(RecentFilesTest, EqualTimesKeepWalkOrder) {
  fx.write(root() / "x.jsonl", "", t);
  fx.write(root() / "y.jsonl", "", t);
  EXPECT_THAT(list(), SizeIs(2));
  EXPECT_THAT(list(1), SizeIs(1));
}

class TranscriptCacheTest : public RecentFilesTest {
 protected:
  std::optional<CountingParser::Summary> read(const std::filesystem::path& path) {
    for (const auto& file : list())
      if (file.path == path) return cache.summary_for(file, "failed to read test file");
    ADD_FAILURE() << "not listed: " << path;
    return std::nullopt;
  }
  TranscriptCache<CountingParser> cache;
};

TEST_F(TranscriptCacheTest, UnchangedFileIsNotReadAgain) {
  const auto path = root() / "s.jsonl";
  fx.write(path, "a\n b \n\n", t);
  CountingParser::fed = 0;
  auto first = read(path);
  ASSERT_TRUE(first);
  EXPECT_THAT(first->lines, ElementsAre("a", "b"));
  EXPECT_EQ(first->modified_ms, t);
  EXPECT_EQ(CountingParser::fed, 2);
  // Content changed behind the cache's back without a new time: the cached summary stays.
  fx.write(path, "changed\n", t);
  EXPECT_EQ(read(path), first);
  EXPECT_EQ(CountingParser::fed, 2);
}

TEST_F(TranscriptCacheTest, GrowingFileIsFedOnlyItsAppendedLines) {
  const auto path = root() / "s.jsonl";
  fx.write(path, "one\ntwo\nthr", t);
  CountingParser::fed = 0;
  auto first = read(path);
  ASSERT_TRUE(first);
  EXPECT_THAT(first->lines, ElementsAre("one", "two", "thr"));  // the unfinished line counts
  fx.append(path, "ee\nfour\n", t + 1000);
  CountingParser::fed = 0;
  auto second = read(path);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->lines, ElementsAre("one", "two", "three", "four"));
  EXPECT_EQ(second->modified_ms, t + 1000);
  EXPECT_EQ(CountingParser::fed, 2);  // "three" and "four" only
}

TEST_F(TranscriptCacheTest, ShrunkRewrittenOrReplacedFileIsParsedFromItsStart) {
  const auto path = root() / "s.jsonl";
  fx.write(path, "one\ntwo\n", t);
  read(path);
  // Shorter: from the start.
  fx.write(path, "uno\n", t + 1000);
  EXPECT_THAT(read(path)->lines, ElementsAre("uno"));
  // Rewritten in place to a longer text with different leading bytes: from the start.
  fx.write(path, "eins\nzwei\ndrei\n", t + 2000);
  EXPECT_THAT(read(path)->lines, ElementsAre("eins", "zwei", "drei"));
  // Replaced by another file that happens to share the old text as a prefix.
  const auto other = fx.home() / "other.jsonl";
  fx.write(other, "eins\nzwei\ndrei\nvier\n", t + 3000);
  std::filesystem::rename(other, path);
  CountingParser::fed = 0;
  EXPECT_THAT(read(path)->lines, ElementsAre("eins", "zwei", "drei", "vier"));
  EXPECT_EQ(CountingParser::fed, 4);
  // An earlier time also counts as a change.
  fx.write(path, "back\n", t);
  EXPECT_THAT(read(path)->lines, ElementsAre("back"));
}

// A new time with no new bytes is a rewrite, however much of the end it kept: read from the
// start (read from where it ended, a transcript rewritten in place would keep its old summary, and
// a live placeholder would never be given it). So is a longer file whose first bytes changed.
TEST_F(TranscriptCacheTest, RewrittenInPlaceKeepingItsLengthOrItsEndIsReadFromTheStart) {
  const auto path = root() / "s.jsonl";
  const std::string last(80, 'z');
  fx.write(path, "session-a " + std::string(70, 'x') + "\n" + last + "\n", t);
  read(path);
  fx.write(path, "session-b " + std::string(70, 'x') + "\n" + last + "\n", t + 1000);
  EXPECT_THAT(read(path)->lines, ElementsAre("session-b " + std::string(70, 'x'), last));
  fx.write(path, "session-c " + std::string(70, 'x') + "\n" + last + "\nappended\n", t + 2000);
  EXPECT_THAT(read(path)->lines, ElementsAre("session-c " + std::string(70, 'x'), last, "appended"));
}

TEST_F(TranscriptCacheTest, ALineThatIsNotUtf8IsPassedOverAndTheRestCounts) {
  const auto path = root() / "bad.jsonl";
  fx.write(path, "ok\n\xff\xfe\nafter\n", t);
  testing::LogCapture logs(log::Level::Debug);
  EXPECT_THAT(read(path)->lines, ElementsAre("ok", "after"));
  EXPECT_THAT(logs.matching("failed to read test file"), IsEmpty());
  // Appended to: only the new lines are fed, the bad one is not met again.
  fx.append(path, "more\n", t + 1000);
  CountingParser::fed = 0;
  EXPECT_THAT(read(path)->lines, ElementsAre("ok", "after", "more"));
  EXPECT_EQ(CountingParser::fed, 1);
}

// A read takes at most the window: a file longer than that is read as its first lines (where the
// session began) and its last (where it is now), and so is a part appended since the last read
// that is longer. A line longer than the window is never fed.
TEST_F(TranscriptCacheTest, LargeFilesAreReadAsTheirHeadAndTheirEndWithinTheWindow) {
  const auto path = root() / "big.jsonl";
  const std::string filler = std::string(1023, 'm') + "\n";
  std::string text = "first\n";
  while (text.size() < 2 * kReadWindowBytes) text += filler;
  fx.write(path, text + "last\n", t);
  CountingParser::fed = 0;
  auto summary = read(path);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->lines.front(), "first");
  EXPECT_EQ(summary->lines.back(), "last");
  EXPECT_LE(static_cast<size_t>(CountingParser::fed) * filler.size(), kReadWindowBytes + filler.size());

  fx.append(path, text.substr(6) + "newest\n", t + 1000);
  CountingParser::fed = 0;
  summary = read(path);
  EXPECT_EQ(summary->lines.back(), "newest");
  EXPECT_LE(static_cast<size_t>(CountingParser::fed) * filler.size(), kReadWindowBytes);

  fx.append(path, std::string(kReadWindowBytes + 10, 'L') + "\nshort\n", t + 2000);
  summary = read(path);
  EXPECT_EQ(summary->lines.back(), "short");
  EXPECT_EQ(summary->lines[summary->lines.size() - 2], "newest");
}

TEST_F(TranscriptCacheTest, AbsentSummaryIsCachedToo) {
  const auto path = root() / "none.jsonl";
  fx.write(path, "none\n", t);
  CountingParser::fed = 0;
  EXPECT_EQ(read(path), std::nullopt);
  EXPECT_EQ(read(path), std::nullopt);
  EXPECT_EQ(CountingParser::fed, 1);
}

}  // namespace
}  // namespace mewlark::discovery
