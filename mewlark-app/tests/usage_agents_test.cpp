// Codex and Gemini usage sources: the rate-limit search with its fallbacks, the file walk and
// the Gemini token sums with their de-duplication.

#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/usage/sources.h"
#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/base/text.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::usage {
namespace {

namespace fs = std::filesystem;
using mewlark::testing::TempDir;

// kNow and kHour are in milliseconds, while kNoon2025 is in seconds, the unit in which the Codex
// records give reset times.
constexpr int64_t kNow = 1'750'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kNoon2025 = 1'735'732'800;

// Creates missing parent folders and replaces any earlier content, so a test can name a deep path
// directly and write it again later.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Sets the file's modification time `age_secs` before now, so the walk's order is fixed.
void age(const fs::path& path, int64_t age_secs) {
  // Uses the file clock because last_write_time takes its time points. A larger age means an older
  // file, which comes later in the walk.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
}

// The limits are pasted in as raw JSON, so a case can pass "null" as well as an object. Doubled
// braces are literal ones to fmt, and the line break at the end lets records be joined into one
// file.
std::string token_count(std::string_view limits) {
  return fmt::format(R"({{"type":"event_msg","payload":{{"type":"token_count","rate_limits":{}}}}})", limits) + "\n";
}

// resets is pasted in unquoted, so a caller can supply a number, a fraction or a quoted text; left
// empty, the key is absent altogether.
std::string window(double percent, int minutes, std::string_view resets = "") {
  std::string text = fmt::format(R"({{"used_percent":{},"window_minutes":{})", percent, minutes);
  if (!resets.empty()) text += fmt::format(R"(,"resets_at":{})", resets);
  return text + "}";
}

// Points the home folder at a temporary one, so both sources read the files a test wrote and not
// those of the person running it. env_ is declared before scoped_env_, which refers to it, and so
// outlives it on destruction.
class UsageAgentFiles : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("USERPROFILE", tmp_.path().string()); }
  fs::path codex() const { return tmp_.path() / ".codex" / "sessions"; }
  fs::path gemini() const { return tmp_.path() / ".gemini" / "tmp"; }

  TempDir tmp_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  UsageSlots slots_;
};

TEST(UsageCodexParse, NewestSelectedRecordDecides) {
  // The length decides where a window goes: 300 minutes is the five-hour one, 10080 the seven-day
  // one.
  const std::string both = token_count(R"({"primary":)" + window(12.5, 300, std::to_string(kNoon2025)) +
                                       R"(,"secondary":)" + window(40, 10080) + "}");
  auto snapshot = parse_codex_rate_limits("{\"type\":\"session_meta\"}\n" + both, kNow, false);
  ASSERT_TRUE(snapshot);
  // The two zeros are the token and message sums that Gemini fills in; Codex records supply a
  // percentage and a reset time instead.
  EXPECT_EQ(snapshot->five_hour, (UsageWindow{0, 0, 12.5, "2025-01-01T12:00:00+00:00"}));
  EXPECT_EQ(snapshot->seven_day, (UsageWindow{0, 0, 40.0, std::nullopt}));
  EXPECT_EQ(snapshot->source, "codex-jsonl");
  EXPECT_EQ(snapshot->computed_at, kNow);
  // A whole percentage is still written with its fraction, as 40.0.
  EXPECT_NE(usage_snapshot_to_json(*snapshot).find("\"usedPercentage\":40.0"), std::string::npos);

  // An absent five or seven stands both for no reading and for a reading without that window; the
  // loop below folds the two together.
  struct Case {
    const char* name;
    std::string text;
    bool relaxed;
    std::optional<double> five;
    std::optional<double> seven;
  };
  const std::string other = token_count(R"({"limit_id":"other","primary":)" + window(90, 300) + "}");
  const std::string codex = token_count(R"({"limit_id":"codex","primary":)" + window(10, 300) + "}");
  // Later lines are newer. For codex + other the strict search passes over the last line and finds
  // 10, while the relaxed one takes 90 from it. Once a record is selected it is final: a 60-minute
  // window or a null rate_limits gives nothing, although an older line holds 10. When both windows
  // last 300 minutes, the secondary one overwrites the first, giving 2.
  const Case cases[] = {
      {"another limit passed over", codex + other, false, 10.0, std::nullopt},
      {"relaxed takes the newest", codex + other, true, 90.0, std::nullopt},
      {"missing limit_id selects", other + token_count(R"({"primary":)" + window(5, 300) + "}"), false, 5.0,
       std::nullopt},
      {"non-text limit_id selects", other + token_count(R"({"limit_id":7,"secondary":)" + window(6, 10080) + "}"),
       false, std::nullopt, 6.0},
      {"mapping by minutes, secondary wins",
       token_count(R"({"primary":)" + window(1, 300) + R"(,"secondary":)" + window(2, 300) + "}"), false, 2.0,
       std::nullopt},
      {"secondary fills five-hour", token_count(R"({"secondary":)" + window(3, 300) + "}"), false, 3.0, std::nullopt},
      {"60-minute window only", codex + token_count(R"({"primary":)" + window(50, 60) + "}"), false, std::nullopt,
       std::nullopt},
      {"no payload stops the file", codex + R"({"type":"event_msg"})" "\n", false, std::nullopt, std::nullopt},
      {"other payload types skipped",
       codex + R"({"type":"event_msg","payload":{"type":"agent_message"}})" "\n" +
           R"({"type":"event_msg","payload":[1]})" "\n" + "garbage\n\r\n",
       false, 10.0, std::nullopt},
      {"rate_limits not an object", codex + token_count("null"), false, std::nullopt, std::nullopt},
      {"used_percent text", token_count(R"({"primary":{"used_percent":"5","window_minutes":300}})"), false,
       std::nullopt, std::nullopt},
      {"crlf lines", codex + "\r\n", false, 10.0, std::nullopt},
      {"empty", "", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_codex_rate_limits(c.text, kNow, c.relaxed);
    EXPECT_EQ(got ? got->five_hour.used_percentage : std::nullopt, c.five) << c.name;
    EXPECT_EQ(got ? got->seven_day.used_percentage : std::nullopt, c.seven) << c.name;
  }
}

TEST(UsageCodexParse, ResetTimesAreIntegerSeconds) {
  // Only integers are taken, as seconds, negative ones included: -86400 is one day before the
  // epoch. Quoted text and fractions are dropped.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::to_string(kNoon2025), "2025-01-01T12:00:00+00:00"},
      {std::to_string(kNoon2025 * 1000), std::nullopt},  // no milliseconds rule here: past year 9999
      {"\"2025-01-01T12:00:00Z\"", std::nullopt},
      {"1735732800.5", std::nullopt},
      {"-86400", "1969-12-31T00:00:00+00:00"},
  };
  for (const auto& [resets, expected] : cases) {
    auto got = parse_codex_rate_limits(token_count(R"({"primary":)" + window(1, 300, resets) + "}"), kNow, false);
    // An unusable reset time costs just that field; the percentage is still reported.
    ASSERT_TRUE(got) << resets;
    EXPECT_EQ(got->five_hour.resets_at, expected) << resets;
  }
}

TEST_F(UsageAgentFiles, CodexFilesNewestFirstWithRelaxedFallback) {
  EXPECT_FALSE(read_codex_usage(kNow, slots_));  // no sessions folder
  write_text(codex() / "2025" / "01" / "old.jsonl", token_count(R"({"primary":)" + window(11, 300) + "}"));
  write_text(codex() / "2025" / "02" / "newer.jsonl", token_count(R"({"primary":)" + window(60, 60) + "}"));
  write_text(codex() / "newest.jsonl", token_count(R"({"limit_id":"other","primary":)" + window(99, 300) + "}"));
  // The files were written moments apart, so the ages are set explicitly to fix their order.
  age(codex() / "2025" / "01" / "old.jsonl", 300);
  age(codex() / "2025" / "02" / "newer.jsonl", 200);
  age(codex() / "newest.jsonl", 100);
  // Strict: the newest file's only record is another limit, the next gives a 60-minute window
  // only, so the oldest decides.
  auto snapshot = read_codex_usage(kNow, slots_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->five_hour.used_percentage, 11.0);
  // A successful read also stores its snapshot in the slot.
  EXPECT_EQ(slots_.codex(), snapshot);

  // Without a "codex" (or missing) limit anywhere, the relaxed pass takes the newest file.
  fs::remove(codex() / "2025" / "01" / "old.jsonl");
  snapshot = read_codex_usage(kNow, slots_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->five_hour.used_percentage, 99.0);

  // Nothing readable: no reading, and the slot keeps the last success.
  fs::remove_all(codex());
  fs::create_directories(codex());
  EXPECT_FALSE(read_codex_usage(kNow, slots_));
  // The failed read has not cleared the slot, so the earlier 99 is still there.
  EXPECT_EQ(slots_.codex()->five_hour.used_percentage, 99.0);
}

// The search as it reads every file in every tick: what the kept verdicts must always agree with.
std::optional<UsageSnapshot> read_codex_usage_reading_everything(const fs::path& root, int64_t now_ms) {
  const auto files = collect_jsonl_files(root);
  // The strict pass covers all files before the relaxed one begins, so a strict match in the
  // oldest file beats a relaxed match in the newest.
  for (bool relaxed : {false, true}) {
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // Broken bytes are repaired before parsing, so they cannot make the two searches differ.
      if (auto snapshot = parse_codex_rate_limits(to_valid_utf8(text), now_ms, relaxed)) return snapshot;
    }
  }
  return std::nullopt;
}

// read_codex_usage may remember what it found in a file between calls. The tree is changed in ways
// that could leave such a memory stale, and after each change the answer is compared with a search
// that remembers nothing.
TEST_F(UsageAgentFiles, CodexSearchOverChangingTreeMatchesReadingEverything) {
  // A record without rate limits: a file holding just this must be passed over in both passes.
  const std::string meta = R"({"type":"session_meta","payload":{"id":"x"}})" "\n";
  const std::string other = token_count(R"({"limit_id":"other","primary":)" + window(70, 300) + "}");
  auto rollout = [&](int i) { return codex() / fmt::format("2025/{:02}", i % 4) / fmt::format("rollout-{}.jsonl", i); };
  // Higher numbers are older: rollout 17, the one with a report, is 1170 seconds old and rollout
  // 20 is 1200.
  for (int i = 0; i < 24; ++i) {
    write_text(rollout(i), i == 17 ? meta + other : meta);
    age(rollout(i), 1000 + i * 10);
  }
  fs::create_directories(tmp_.path() / "outside");
  write_text(tmp_.path() / "outside" / "target.jsonl", meta);
  fs::create_symlink(tmp_.path() / "outside" / "target.jsonl", codex() / "linked.jsonl");
  // Rewrites a file keeping its time, so only its size or identity tells the change.
  auto rewrite_keeping_time = [&](const fs::path& path, std::string_view text, bool replace) {
    const auto time = fs::last_write_time(path);
    // Renaming a new file over the old one gives it another identity, even at equal size and time.
    // Writing in place keeps the identity and changes the size.
    if (replace) {
      write_text(path.string() + ".new", text);
      fs::rename(path.string() + ".new", path);
    } else {
      write_text(path, text);
    }
    fs::last_write_time(path, time);
  };
  const std::string strict = token_count(R"({"limit_id":"codex","primary":)" + window(12, 300) + "}");
  // 12 and 13 have the same number of digits, so the texts are equally long and the size cannot
  // reveal the swap.
  const std::string strict_same_size = token_count(R"({"limit_id":"codex","primary":)" + window(13, 300) + "}");
  // The steps build on each other: each one starts from the tree and the slots the previous one
  // left.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<double> five;
  };
  // At first rollout 17 answers in the relaxed pass with 70. Rollout 20 is older but matches
  // strictly, so it wins with 12 and then 13, and removing it brings 70 back.
  const Step steps[] = {
      {"only another limit anywhere: relaxed", [] {}, 70.0},
      {"unchanged tree, same outcome", [] {}, 70.0},
      {"an old rollout grew a report, its time kept", [&] { rewrite_keeping_time(rollout(20), meta + strict, false); },
       12.0},
      {"replaced by a same-sized file, time kept",
       [&] { rewrite_keeping_time(rollout(20), meta + strict_same_size, true); }, 13.0},
      {"the file with the report removed", [&] { fs::remove(rollout(20)); }, 70.0},
      // A link is never read: its target may lie anywhere.
      {"a linked file's target changes",
       [&] { write_text(tmp_.path() / "outside" / "target.jsonl", meta + strict); }, 70.0},
      {"a newer rollout with a report", [&] {
         // Written just now and therefore the newest file. Its record has no limit_id, which the
         // strict pass accepts.
         write_text(rollout(99), meta + token_count(R"({"primary":)" + window(5, 300) + "}"));
       }, 5.0},
      {"everything gone", [&] { fs::remove_all(codex()); fs::create_directories(codex()); }, std::nullopt},
  };
  for (const auto& step : steps) {
    step.change();
    const auto expected = read_codex_usage_reading_everything(codex(), kNow);
    const auto got = read_codex_usage(kNow, slots_);
    // The whole snapshot is compared, and the next line pins the percentage, so both searches
    // being wrong in the same way would still show.
    EXPECT_EQ(got, expected) << step.name;
    EXPECT_EQ(got ? got->five_hour.used_percentage : std::nullopt, step.five) << step.name;
    if (got) { EXPECT_EQ(got->computed_at, kNow) << step.name; }
  }
  // A kept reading is reported with the time of the tick that asks.
  write_text(rollout(1), meta + strict);
  // The first read lets the file's verdict be kept. The second finds the file unchanged, 5
  // milliseconds later, and must carry the new time.
  ASSERT_TRUE(read_codex_usage(kNow, slots_));
  EXPECT_EQ(read_codex_usage(kNow + 5, slots_)->computed_at, kNow + 5);
}

TEST_F(UsageAgentFiles, JsonlWalkOrderAndLinks) {
  write_text(codex() / "a.jsonl", "");
  write_text(codex() / "deep" / "er" / "b.jsonl", "");
  // The extension is matched by exact case, so this one is left out. The next file is too: a name
  // that is nothing but .jsonl has no extension.
  write_text(codex() / "c.JSONL", "");
  write_text(codex() / ".jsonl", "");
  write_text(tmp_.path() / "outside" / "x.jsonl", "");
  fs::create_directory_symlink(tmp_.path() / "outside", codex() / "linked");
  fs::create_symlink(codex() / "a.jsonl", codex() / "link.jsonl");
  // Opening a named pipe for reading waits for a writer, so listing it could make a reader hang.
  ASSERT_EQ(::mkfifo((codex() / "pipe.jsonl").c_str(), 0600), 0);
  age(codex() / "a.jsonl", 50);
  age(codex() / "deep" / "er" / "b.jsonl", 10);
  auto files = collect_jsonl_files(codex());
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.lexically_relative(codex()).string());
  // Only regular files are listed: neither a link to a file nor a named pipe, and the linked
  // folder is not entered.
  EXPECT_EQ(names, (std::vector<std::string>{"deep/er/b.jsonl", "a.jsonl"}));
  EXPECT_TRUE(collect_jsonl_files(tmp_.path() / "missing").empty());
}

// The timestamp is cut to whole seconds. tokens is raw JSON, so a case can pass null.
std::string gemini_line(std::string_view id, int64_t at_ms, std::string_view tokens) {
  return fmt::format(R"({{"type":"gemini","id":"{}","timestamp":"{}","tokens":{}}})", id,
                     *unix_seconds_to_rfc3339(at_ms / 1000), tokens) +
         "\n";
}

TEST_F(UsageAgentFiles, GeminiSumsWithDeduplication) {
  // Kept on a whole second to match the timestamps that gemini_line writes.
  const int64_t now = (kNow / 1000) * 1000;
  // m1 gives 100 to both windows. m2 is six hours old, so its 10+20+5+1 = 36 counts for the week
  // alone. m3 has a total of 0, which stands despite its input, m4 has no tokens, and m5 is older
  // than seven days.
  write_text(gemini() / "p1" / "chats" / "newer.jsonl",
             gemini_line("m1", now - 4 * kHour, R"({"total":100})") +
                 gemini_line("m2", now - 6 * kHour, R"({"input":10,"output":20,"thoughts":5,"tool":1})") +
                 gemini_line("m3", now - kHour, R"({"total":0,"input":5})") +
                 gemini_line("m4", now - kHour, "null") +
                 gemini_line("m5", now - 8 * 24 * kHour, R"({"total":7000})") +
                 R"({"type":"user","id":"u1","timestamp":"2025-01-01T00:00:00Z","tokens":{"total":9}})" "\n" +
                 "{broken\n");
  write_text(gemini() / "p2" / "older.jsonl",
             gemini_line("m1", now - kHour, R"({"total":5000})") +      // already counted from the newer file
             gemini_line("m4", now - kHour, R"({"total":500})") +       // first seen without tokens
             gemini_line("m6", now + kHour, R"({"input":-3,"output":4})"));  // future: both windows
  // The order matters: the newer file is read first, so m1 counts as 100 and not 5000, and m4 is
  // already known without tokens when its 500 turns up.
  age(gemini() / "p1" / "chats" / "newer.jsonl", 10);
  age(gemini() / "p2" / "older.jsonl", 100);

  auto snapshot = read_gemini_usage(now);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->source, "gemini-jsonl");
  // m1 and m6 make 104 tokens in two messages; m6 adds 4, its negative input counting as nothing.
  // The week adds m2, giving 140 in three. m3 lies in both windows but is not counted as a
  // message.
  EXPECT_EQ(snapshot->five_hour, (UsageWindow{100 + 4, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(snapshot->seven_day, (UsageWindow{100 + 36 + 4, 3, std::nullopt, std::nullopt}));
}

TEST_F(UsageAgentFiles, GeminiNothingRecent) {
  EXPECT_FALSE(read_gemini_usage(kNow));
  write_text(gemini() / "a.jsonl", gemini_line("old", kNow - 8 * 24 * kHour, R"({"total":5})"));
  // A file with nothing but an eight-day-old message gives no reading, the same as a missing
  // folder, and not a snapshot of zeros.
  EXPECT_FALSE(read_gemini_usage(kNow));
}

TEST(UsageTokens, GeminiTokenCounts) {
  // A total that is a non-negative integer is used as it stands, even 0. Otherwise the parts are
  // added: a total of -1 gives 5+6 = 11, and 1.5 gives 5+2+1 = 8. The sum wraps at 64 bits, so the
  // largest value plus 3 is 2.
  const std::pair<const char*, uint64_t> cases[] = {
      {R"({"total":0,"input":5})", 0},
      {R"({"total":12,"input":5})", 12},
      {R"({"total":-1,"input":5,"output":6})", 11},
      {R"({"total":1.5,"input":5,"thoughts":2,"tool":1})", 8},
      {R"({"input":18446744073709551615,"output":3})", 2},
      {R"([1,2])", 0},
  };
  for (const auto& [text, expected] : cases) {
    const Json value = *parse_json(text);
    EXPECT_EQ(gemini_usage_tokens(&value), expected) << text;
  }
  // A message without a tokens field can be passed on as a null pointer and counts as zero.
  EXPECT_EQ(gemini_usage_tokens(nullptr), 0u);
}

}  // namespace
}  // namespace mewlark::usage
