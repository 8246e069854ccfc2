// The shared scanner rules: activity test, tab-ordinal pairing, time and path helpers, and the
// process snapshot the scanners share.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/app/discovery/process_snapshots.h"
#include "mewlark/app/discovery/scanner_rules.h"
#include "mewlark/platform/process_table_fake.h"

namespace mewlark::discovery {

// How many times the shared snapshot read the process table.
struct ProcessSnapshotsProbe {
  static uint64_t snapshots_taken(const ProcessSnapshots& snapshots) {
    std::lock_guard lock(snapshots.mutex_);
    return snapshots.snapshots_taken_;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(ProcessActivityTest, StartsActiveOrInactiveAndFollowsCpuRises) {
  struct Step {
    int64_t now;
    uint32_t pid;
    uint64_t cpu;
    bool start_active;
    bool active;
  };
  // Each row continues from the one before on the same key.
  const std::vector<std::vector<Step>> cases = {
      // Claude live / Aider: active at once, renewed by a 15 ms rise, idle 15,001 ms after it.
      {{0, 7, 100, true, true}, {5000, 7, 115, true, true}, {20000, 7, 120, true, true}, {20001, 7, 121, true, false}},
      // A rise of 14 ms does not renew.
      {{0, 7, 100, true, true}, {15000, 7, 114, true, true}, {15001, 7, 128, true, false}},
      // Codex: inactive at first, active after a 15 ms rise.
      {{0, 7, 100, false, false}, {250, 7, 114, false, false}, {500, 7, 129, false, true}},
      // CPU time going down or another pid behind the key starts over.
      {{0, 7, 100, false, false}, {250, 7, 200, false, true}, {500, 7, 50, false, false}},
      {{0, 7, 100, false, false}, {250, 7, 200, false, true}, {500, 8, 500, false, false}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    std::unordered_map<uint32_t, ProcessActivity> map;
    for (size_t s = 0; s < cases[c].size(); ++s) {
      const Step& step = cases[c][s];
      const int64_t base = 1'700'000'000'000;
      EXPECT_EQ(process_activity_status(map, 1u, step.pid, step.cpu, base + step.now, step.start_active), step.active)
          << "case " << c << " step " << s;
      EXPECT_EQ(map.at(1).pid, step.pid);
      EXPECT_EQ(map.at(1).last_cpu_ms, static_cast<int64_t>(step.cpu));
    }
  }
}

TEST(PairKeysWithTabOrdinalsTest, OldestKeyGetsTheSmallestOrdinal) {
  EXPECT_THAT(pair_keys_with_tab_ordinals({{"a", 3}, {"b", 1}, {"c", 2}}, {7, 2}), IsEmpty());
  EXPECT_THAT(pair_keys_with_tab_ordinals({}, {}), IsEmpty());
  EXPECT_THAT(pair_keys_with_tab_ordinals({{"a", 3}, {"b", 1}, {"c", 2}}, {9, 4, 0}),
              ElementsAre(Pair("b", 0), Pair("c", 4), Pair("a", 9)));
  // Equal sort times: by key bytes, a prefix first.
  EXPECT_THAT(pair_keys_with_tab_ordinals({{"ab", 5}, {"a", 5}}, {3, 1}), ElementsAre(Pair("a", 1), Pair("ab", 3)));
  EXPECT_THAT(pair_keys_with_tab_ordinals({{"x", -5}, {"y", 5}}, {1, 0}), ElementsAre(Pair("x", 0), Pair("y", 1)));
}

// The text itself is read by the time module (its own table test); this is the JSON side.
TEST(Rfc3339Test, ReadsOnlyStringValues) {
  const Json number = 5;
  EXPECT_EQ(rfc3339_to_unix_ms(&number), std::nullopt);
  EXPECT_EQ(rfc3339_to_unix_ms(nullptr), std::nullopt);
  const Json text = "1970-01-01T00:00:01Z";
  EXPECT_EQ(rfc3339_to_unix_ms(&text), 1000);
}

TEST(PathFileNameTextTest, TakesTheLastNonBlankComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/me/shop", "shop"},
      {"/home/me/shop/", "shop"},
      {"C:\\Users\\me\\shop", "shop"},
      {"C:\\Users\\me\\ shop \\", "shop"},
      {"/", std::nullopt},
      {"C:", std::nullopt},
      {"/home/..", std::nullopt},
      {"/home/   ", std::nullopt},
      {"", std::nullopt},
      {"/home/\xff", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_file_name_text(std::string_view(path)), expected) << path;
}

TEST(PidSuffixTest, ParsesUnsigned32BitDecimals) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"42", 42}, {"+42", 42}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"12345678901", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"4a", std::nullopt},
      {"-4", std::nullopt}, {" 4", std::nullopt}, {"007", 7},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_pid_suffix(text), expected) << text;
}

// Counts what a snapshot costs: listings of all processes and command-line reads per process.
class CountingTable final : public platform::ProcessTable {
 public:
  explicit CountingTable(platform::FakeProcessTable& inner) : inner_(inner) {}
  std::vector<platform::ProcessEntry> snapshot() const override {
    ++snapshots;
    return inner_.snapshot();
  }
  std::optional<platform::ProcessEntry> entry(platform::Pid pid) const override {
    ++entries[pid];
    return inner_.entry(pid);
  }
  std::optional<std::vector<platform::Pid>> pids() const override {
    ++listings;
    return inner_.pids();
  }
  std::optional<uint64_t> creation_mark() const override { return inner_.creation_mark(); }
  std::optional<int64_t> start_time_ms(platform::Pid pid) const override { return inner_.start_time_ms(pid); }
  std::optional<uint64_t> cpu_time_ms(platform::Pid pid) const override { return inner_.cpu_time_ms(pid); }
  std::optional<std::vector<std::string>> command_line(platform::Pid pid) const override {
    ++command_lines[pid];
    return inner_.command_line(pid);
  }
  std::optional<std::string> environment_variable(platform::Pid pid, const std::string& name) const override {
    return inner_.environment_variable(pid, name);
  }
  std::optional<std::string> executable_path(platform::Pid pid) const override { return inner_.executable_path(pid); }
  platform::Pid own_pid() const override { return inner_.own_pid(); }
  std::optional<std::string> own_executable_path() const override { return inner_.own_executable_path(); }
  std::optional<uint32_t> real_uid(platform::Pid pid) const override { return inner_.real_uid(pid); }
  std::optional<uint32_t> own_real_uid() const override { return inner_.own_real_uid(); }

  mutable int snapshots = 0;
  mutable int listings = 0;  // pid listings without a look into any process
  mutable std::map<platform::Pid, int> command_lines;
  mutable std::map<platform::Pid, int> entries;  // one-by-one entry reads

 private:
  platform::FakeProcessTable& inner_;
};

std::vector<std::pair<uint32_t, std::string>> flat(const std::vector<NamedCandidate>& candidates) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& c : candidates) out.emplace_back(c.pid, c.exe_name);
  return out;
}

TEST(ProcessSnapshotsTest, ScannersOfOnePassShareOneListingAndReadOnlyTheCommandLinesThatMatter) {
  platform::FakeProcessTable fake;
  fake.add({.pid = 1, .name = "claude", .command_line = {{"claude"}}});
  fake.add({.pid = 2, .name = "node", .command_line = {{"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}}});
  fake.add({.pid = 3, .name = "2.0.14", .command_line = {{"claude", "--resume"}}});  // versioned native build
  fake.add({.pid = 4, .name = "python3", .command_line = {{"python3", "/home/u/.local/bin/aider"}}});
  fake.add({.pid = 5, .name = "gnome-shell", .command_line = {{"/usr/bin/gnome-shell"}}});
  fake.add({.pid = 6, .name = "bash", .command_line = {{"bash"}}});
  fake.add({.pid = 7, .name = "uv", .command_line = {{"uv", "tool", "run", "aider"}}});
  fake.add({.pid = 8, .name = "kworker/0:1", .kernel_thread = true});
  CountingTable table(fake);
  platform::ScopedProcessTable scope(table);
  const auto claude_names = {std::string_view("claude.exe")};
  const auto aider_names = {std::string_view("python3.exe"), std::string_view("uv.exe"), std::string_view("aider.exe")};

  // What each scan finds on a snapshot of its own is the reference.
  const auto aider_alone = flat(snapshot_candidates(aider_names));
  ASSERT_THAT(aider_alone, ::testing::Not(IsEmpty()));
  // The aider scan reads no command line of a program that can only be itself.
  EXPECT_FALSE(table.command_lines.contains(5));
  EXPECT_FALSE(table.command_lines.contains(6));
  const auto claude_alone = flat(snapshot_candidates(claude_names));
  EXPECT_THAT(claude_alone, ElementsAre(Pair(1u, "claude.exe"), Pair(2u, "claude.exe"), Pair(3u, "claude.exe")));

  table.snapshots = 0;
  table.command_lines.clear();
  int claude_scanner = 0, aider_scanner = 0;
  ProcessSnapshots shared(std::chrono::hours(1));
  EXPECT_EQ(flat(shared.candidates(&claude_scanner, claude_names)), claude_alone);
  EXPECT_EQ(flat(shared.candidates(&aider_scanner, aider_names)), aider_alone);
  EXPECT_EQ(table.snapshots, 1);
  for (const auto& [pid, reads] : table.command_lines) EXPECT_EQ(reads, 1) << "pid " << pid;
  EXPECT_FALSE(table.command_lines.contains(6));  // bash is bash whoever asks
  EXPECT_FALSE(table.command_lines.contains(8));  // nor is a kernel thread anyone's

  // A scanner's next pass never reuses the snapshot it has seen: a process gone since is gone.
  fake.remove(3);
  EXPECT_THAT(flat(shared.candidates(&claude_scanner, claude_names)),
              ElementsAre(Pair(1u, "claude.exe"), Pair(2u, "claude.exe")));
  EXPECT_EQ(table.snapshots, 2);
  // Nor does anyone once the snapshot is older than its age.
  ProcessSnapshots fresh(std::chrono::milliseconds(0));
  fresh.candidates(&claude_scanner, claude_names);
  fresh.candidates(&aider_scanner, aider_names);
  EXPECT_EQ(ProcessSnapshotsProbe::snapshots_taken(fresh), 2u);
}

// Shells with pids 10 and up and one Codex process (pid 5), served through a counting table.
class ProcessSnapshotsListing : public ::testing::Test {
 protected:
  void with_shells(platform::Pid end) {
    fake.set_lists_pids(true);
    for (platform::Pid pid = 10; pid < end; ++pid) fake.add({.pid = pid, .name = "bash"});
    fake.add({.pid = 5, .name = "codex"});
  }
  std::vector<uint32_t> codex_pids(ProcessSnapshots& snapshots) {
    std::vector<uint32_t> out;
    for (const auto& c : snapshots.candidates(&scanner, {std::string_view("codex.exe")})) out.push_back(c.pid);
    return out;
  }
  platform::FakeProcessTable fake;
  CountingTable table{fake};
  platform::ScopedProcessTable scope{table};
  int scanner = 0;
};

TEST_F(ProcessSnapshotsListing, BetweenFullReadsOnlyNewYoungAndHandedOutProcessesAreReadAgain) {
  using namespace std::chrono_literals;
  with_shells(60);

  // Full reads every hour; a new process counts as young until it was seen an hour ago.
  ProcessSnapshots snapshots(0ms, 1h, 1h);
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u));
  EXPECT_EQ(table.snapshots, 1);
  // Unchanged processes: only the candidate handed out is looked at again.
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u));
  EXPECT_EQ(table.snapshots, 1);
  EXPECT_EQ(table.entries, (std::map<platform::Pid, int>{{5, 1}}));

  // A shell forks (still "bash"), then executes Codex in that same process: seen while young.
  fake.add({.pid = 70, .name = "bash"});
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u));
  fake.row(70)->name = "codex";
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u, 70u));
  // A candidate that ends (or turns into another program) is gone in the next pass.
  fake.remove(5);
  fake.row(70)->name = "bash";
  EXPECT_THAT(codex_pids(snapshots), IsEmpty());
  EXPECT_EQ(table.snapshots, 1);
  for (platform::Pid pid = 10; pid < 60; ++pid) EXPECT_FALSE(table.entries.contains(pid)) << pid;

  // Settled processes are not read one by one, so an old one that executes Codex waits for the
  // next full read.
  ProcessSnapshots settled(0ms, 1h, 0ms);
  (void)codex_pids(settled);
  fake.row(10)->name = "codex";
  EXPECT_THAT(codex_pids(settled), IsEmpty());
  ProcessSnapshots full(0ms, 0ms, 0ms);
  (void)codex_pids(full);
  fake.row(11)->name = "codex";
  EXPECT_THAT(codex_pids(full), ElementsAre(10u, 11u));
}

TEST_F(ProcessSnapshotsListing, BetweenFullReadsTheProcessListIsReadOnlyWhenSomethingWasStarted) {
  using namespace std::chrono_literals;
  with_shells(20);
  ProcessSnapshots snapshots(0ms, 1h, 1h);
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u));
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u));
  EXPECT_EQ(table.listings, 0);  // nothing started: the known processes stand

  fake.add({.pid = 70, .name = "codex"});
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(5u, 70u));
  EXPECT_EQ(table.listings, 1);
  // An ending is no start: no listing, yet the candidate that ended is gone.
  fake.remove(5);
  EXPECT_THAT(codex_pids(snapshots), ElementsAre(70u));
  EXPECT_EQ(table.listings, 1);
  EXPECT_EQ(table.snapshots, 1);
}

}  // namespace
}  // namespace mewlark::discovery
