// The watched listing of a folder tree: it must always list what a fresh walk lists, while a pass
// over an unchanged tree reads no metadata at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/codex_scanner.h"
#include "mewlark/app/discovery/recent_files.h"
#include "mewlark/platform/folder_watch_fake.h"

namespace mewlark::discovery {
namespace {

using testing::DiscoveryFixture;
using ::testing::SizeIs;

std::vector<std::string> paths(const RecentListing& listing) {
  std::vector<std::string> out;
  if (listing && *listing)
    for (const auto& file : **listing) out.push_back(file.path.string() + "@" + std::to_string(file.modified));
  return out;
}

class WatchedTreeTest : public ::testing::Test {
 protected:
  std::filesystem::path root() { return fx.home() / ".codex" / "sessions"; }
  std::filesystem::path day(int d) { return root() / "2026" / "12" / (d < 10 ? "0" : "") += std::to_string(d); }
  // Lists through the watched tree and checks it against a fresh walk of the same tree.
  std::vector<std::string> list_checked(size_t limit = 8) {
    auto watched = tree.list(root(), limit);
    auto walked = recent_jsonl_files(root(), limit, "failed to read test dir");
    EXPECT_EQ(watched.has_value(), walked.has_value());
    if (watched && walked) {
      EXPECT_EQ(watched->has_value(), walked->has_value());
    }
    EXPECT_EQ(paths(watched), paths(walked));
    return paths(watched);
  }
  DiscoveryFixture fx;
  int64_t t = DiscoveryFixture::kStart;
  WatchedJsonlTree tree{"failed to read test dir"};
};

TEST_F(WatchedTreeTest, FollowsEveryKindOfChangeLikeAFreshWalk) {
  for (int i = 0; i < 10; ++i) fx.write(day(1) / ("rollout-" + std::to_string(i) + ".jsonl"), "{}\n", t + i * 1000);
  fx.write(day(1) / "notes.txt", "", t + 99'000);
  EXPECT_THAT(list_checked(), SizeIs(8));

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"new rollout", [&] { fx.write(day(1) / "rollout-new.jsonl", "{}\n", t + 50'000); }},
      {"appended rollout", [&] { fx.append(day(1) / "rollout-2.jsonl", "{}\n", t + 60'000); }},
      {"deleted rollout", [&] { std::filesystem::remove(day(1) / "rollout-new.jsonl"); }},
      {"time moved back", [&] { fx.set_mtime(day(1) / "rollout-2.jsonl", t - 5000); }},
      {"new day folder", [&] { fx.write(day(2) / "rollout-tomorrow.jsonl", "{}\n", t + 70'000); }},
      {"file in the new folder", [&] { fx.write(day(2) / "rollout-later.jsonl", "{}\n", t + 80'000); }},
      {"renamed in", [&] {
         fx.write(fx.home() / "outside.jsonl", "{}\n", t + 90'000);
         std::filesystem::rename(fx.home() / "outside.jsonl", day(2) / "rollout-moved.jsonl");
       }},
      {"renamed away", [&] { std::filesystem::rename(day(2) / "rollout-moved.jsonl", day(2) / "rollout-moved.txt"); }},
      {"day folder removed", [&] { std::filesystem::remove_all(day(2)); }},
      {"whole tree removed", [&] { std::filesystem::remove_all(root()); }},
      {"tree back", [&] { fx.write(day(3) / "rollout-again.jsonl", "{}\n", t); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    list_checked();
    // The pass after it, over the same tree, is free (a missing root costs its one look).
    const uint64_t before = tree.metadata_reads();
    list_checked();
    EXPECT_EQ(tree.metadata_reads(), before + (std::filesystem::exists(root()) ? 0 : 1));
  }
}

TEST_F(WatchedTreeTest, UnchangedTreeOfManyFilesIsNotStatted) {
  for (int d = 1; d <= 20; ++d)
    for (int i = 0; i < 50; ++i) fx.write(day(d) / ("rollout-" + std::to_string(i) + ".jsonl"), "", t + d * 100 + i);
  auto first = paths(tree.list(root(), 8));
  const uint64_t after_walk = tree.metadata_reads();
  EXPECT_GE(after_walk, 1000u);
  for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(paths(tree.list(root(), 8)), first);
  EXPECT_EQ(tree.metadata_reads(), after_walk);
  // One append costs one read, not a walk.
  fx.append(day(3) / "rollout-7.jsonl", "{}\n", t + 10'000);
  auto listing = tree.list(root(), 8);
  ASSERT_TRUE(listing && *listing);
  EXPECT_EQ((*listing)->front().path, day(3) / "rollout-7.jsonl");
  EXPECT_EQ(tree.metadata_reads(), after_walk + 1);
}

TEST_F(WatchedTreeTest, WalksAgainWithoutNoticesOrAfterLostOnes) {
  platform::FakeFolderWatching watching;
  platform::ScopedFolderWatching scope(watching);
  fx.write(day(1) / "rollout-a.jsonl", "", t);

  // Notices lost: the change written meanwhile is found by a walk.
  EXPECT_THAT(list_checked(), SizeIs(1));
  EXPECT_EQ(watching.opened, 1u);
  EXPECT_THAT(watching.added, SizeIs(4));  // sessions, 2026, 12, 01
  fx.write(day(1) / "rollout-b.jsonl", "", t + 1000);
  EXPECT_THAT(tree.list(root(), 8).value().value(), SizeIs(1));  // no notice yet
  watching.post({platform::FolderChange::Overflow, -1, {}});
  EXPECT_THAT(list_checked(), SizeIs(2));
  EXPECT_EQ(watching.opened, 2u);

  // No notices at all any more: every pass walks, so nothing is missed.
  watching.available = false;
  watching.post({platform::FolderChange::Overflow, -1, {}});
  for (int i = 0; i < 3; ++i) {
    fx.write(day(1) / ("rollout-c" + std::to_string(i) + ".jsonl"), "", t + 2000 + i);
    EXPECT_THAT(list_checked(), SizeIs(3 + i));
  }
}

TEST_F(WatchedTreeTest, MissingRootOpensNoWatchUntilItAppears) {
  platform::FakeFolderWatching watching;
  platform::ScopedFolderWatching scope(watching);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tree.list(root(), 8).value().has_value());
  EXPECT_EQ(watching.opened, 0u);
  fx.write(day(1) / "rollout-a.jsonl", "", t);
  EXPECT_THAT(list_checked(), SizeIs(1));
  EXPECT_EQ(watching.opened, 1u);
  // Watched from then on: a new file is found from its notice alone.
  fx.write(day(1) / "rollout-b.jsonl", "", t + 1000);
  watching.post({platform::FolderChange::Entry, 4, "rollout-b.jsonl"});  // the day folder, added fourth
  EXPECT_THAT(list_checked(), SizeIs(2));
  EXPECT_EQ(watching.opened, 1u);
}

TEST_F(WatchedTreeTest, RootThatCannotBeOpenedIsLoggedInEveryPass) {
  fx.write(root(), "a file, not a folder", t);
  testing::LogCapture logs(log::Level::Debug);
  EXPECT_THAT(list_checked(), SizeIs(0));
  EXPECT_THAT(list_checked(), SizeIs(0));
  EXPECT_THAT(logs.matching("failed to read test dir"), SizeIs(4));  // both listings, both passes
  // Made a folder: found.
  std::filesystem::remove(root());
  fx.write(day(1) / "rollout-a.jsonl", "", t);
  EXPECT_THAT(list_checked(), SizeIs(1));
}

}  // namespace
}  // namespace mewlark::discovery
