/*
 * Checks the local counters from the bottom up: an event becomes a counter key, a time becomes a
 * UTC day key, and the store of days and counters is read, written and pruned as JSON. The command
 * tests then join these steps on a profile of their own with a fixed clock: recording adds one to
 * a key under today's date, and the summary sums the days that are kept. They also pin what
 * happens when the store can't be read: the error is passed on and the file stays as it is until
 * the clear command removes it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics_test_support.h"
#include "mewlark/app/diagnostics/diagnostics_commands.h"
#include "mewlark/app/diagnostics/diagnostics_store.h"

namespace mewlark::diagnostics {
namespace {

using testing::call_command;
using testing::kFixedNowMs;

// Milliseconds in a day, 24 * 60 * 60 * 1000. The 64-bit type matters: 30 days are already
// 2'592'000'000, more than a 32-bit int holds.
constexpr int64_t kDayMs = 86'400'000;

QualityDiagnosticEvent event(std::string category, std::string name, std::optional<std::string> outcome = {}) {
  return {std::move(category), std::move(name), std::move(outcome)};
}

TEST(DiagnosticAllowLists, CounterKeysFromLooseSpellings) {
  struct Case {
    QualityDiagnosticEvent event;
    std::optional<std::string> key;
  };
  // An unlisted category or name refuses the event, while a missing or unlisted outcome only falls
  // back to `count`. Fields are trimmed, lowered and have `-` turned into `_` before the lookup,
  // so `Needs-Repair` matches as `needs_repair`. The no-break space before `checked` is trimmed
  // too.
  const Case cases[] = {
      {event(" Integration\t", "VsCode", "Needs-Repair"), "integration.vscode.needs_repair"},
      {event("integration", "vs-code", "ready"), std::nullopt},  // becomes vs_code
      {event("prompt", "question", "shown"), "prompt.question.shown"},
      {event("prompt", "permission"), "prompt.permission.count"},
      {event("update", "check", "downloading"), "update.check.count"},
      {event("app", "settings-opened", "\u00a0checked "), "app.settings_opened.checked"},
      {event("integration", "aider", "ready"), std::nullopt},
      {event("update", "progress", "failed"), std::nullopt},
      {event("telemetry", "check"), std::nullopt},
      {event("PROMPT", "question", "T\u0130MEOUT"), "prompt.question.count"},  // only A-Z is folded
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_counter_key(c.event), c.key) << c.event.category << "/" << c.event.name;
}

TEST(DiagnosticDays, UtcDayKeysAndParsing) {
  // 00:30 on 15 November at UTC+02:00 is still the 14th in UTC.
  EXPECT_EQ(day_key(utc_date(1'700'001'000'000 + 5 * 60'000)), "2023-11-14");
  EXPECT_EQ(day_key(utc_date(kFixedNowMs)), "2023-11-14");
  // The fixed time is 22:13:20, so two hours more crosses midnight in UTC.
  EXPECT_EQ(day_key(utc_date(kFixedNowMs + 2 * 3'600'000)), "2023-11-15");
  EXPECT_TRUE(parse_day_key("2024-02-29"));
  // The whole text must be a real calendar date: 2023 has no 29 February, and one trailing
  // character is enough to refuse it.
  for (auto bad : {"2023-02-29", "2023-13-01", "2023-11-14x", "yesterday", "", "2023/11/14"})
    EXPECT_FALSE(parse_day_key(bad)) << bad;
}

TEST(DiagnosticStoreText, ReadsStrictlyAndWritesTheFixedForm) {
  DiagnosticsStore store;
  store.version = 7;
  store.days["2023-11-14"].counters = {{"prompt.question.shown", 2}, {"app.start.count", 1}};
  // Added last but written first, as days and counters come out in key order. A day without
  // counters keeps its empty object.
  store.days["2023-11-13"] = {};
  const std::string text = store_text(store);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 7,\n"
            "  \"days\": {\n"
            "    \"2023-11-13\": {\n"
            "      \"counters\": {}\n"
            "    },\n"
            "    \"2023-11-14\": {\n"
            "      \"counters\": {\n"
            "        \"app.start.count\": 1,\n"
            "        \"prompt.question.shown\": 2\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(parse_store(text).value(), store);
  // Unknown fields are skipped and the order of fields is free; the `version` nested in `extra`
  // doesn't count as a duplicate.
  EXPECT_TRUE(parse_store(R"({"extra": [1, {"version": 1}], "days": {}, "version": 1})"));

  struct Case {
    const char* text;
    const char* error;
  };
  // The limits are tried one past the end: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // The latter no longer fits an integer, so it is reported as a floating point type. A day key
  // such as `d` isn't refused when reading; pruning drops it later.
  const Case errors[] = {
      {R"({"version": 1})", "missing field `days`"},
      {R"({"days": {}})", "missing field `version`"},
      {R"({"version": 1, "days": {}, "version": 1})", "duplicate field `version`"},
      {R"({"version": 1, "days": {"2023-11-14": {"counters": {}, "counters": {}}}})", "duplicate field `counters`"},
      {R"({"version": 1, "days": {"2023-11-14": {}}})", "missing field `counters`"},
      {R"({"version": -1, "days": {}})", "invalid value: integer `-1`, expected u32"},
      {R"({"version": 4294967296, "days": {}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version": 1, "days": {"d": {"counters": {"k": 1.5}}}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"version": 1, "days": {"d": {"counters": {"k": 18446744073709551616}}}})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"([1, 2])", "invalid type: sequence, expected struct DiagnosticsStore"},
      {R"({"version": 1, "days": {"d": 3}})", "invalid type: integer `3`, expected struct DiagnosticDay"},
  };
  for (const auto& c : errors) {
    // A text that parses by mistake yields `parsed`, so the comparison fails with a readable value
    // instead of reading an error that isn't there.
    auto parsed = parse_store(c.text);
    EXPECT_EQ(parsed ? std::string("parsed") : parsed.error(), c.error) << c.text;
  }
  // Text after the closing brace is an error as well; only the failure is checked, not its
  // wording.
  EXPECT_FALSE(parse_store(R"({"version": 1, "days": {}} x)"));
}

TEST(DiagnosticPruning, KeepsTodayAndTheTwentyNineDaysBefore) {
  DiagnosticsStore store;
  const Date today = utc_date(kFixedNowMs);
  // Today and 29 days back stay, 30 days in all. Day 30 is the first one too old, and -1 is
  // tomorrow, which is dropped as well.
  for (int back : {0, 29, 30, 400, -1}) store.days[day_key(utc_date(kFixedNowMs - back * kDayMs))].counters["k"] = 1;
  store.days["not-a-date"].counters["k"] = 1;
  prune_diagnostic_days(store, today);
  std::vector<std::string> kept;
  for (const auto& [key, day] : store.days) kept.push_back(key);
  // The map is sorted by key, so the older day, 2023-10-16, comes first.
  EXPECT_EQ(kept, (std::vector<std::string>{day_key(utc_date(kFixedNowMs - 29 * kDayMs)), "2023-11-14"}));
}

class DiagnosticsCommands : public testing::ProfileFixture {
 protected:
  // Posted tasks run inline, so each command has answered by the time call_command returns.
  DiagnosticsCommands() : table_([](std::function<void()> task) { task(); }) {
    register_diagnostics_commands(table_, store_, "5.1.2");
  }
  // Wraps the event in the `event` argument the command expects. The window is a parameter because
  // the guard depends on it.
  testing::CommandAnswer record(const Json& event, std::string_view window = "settings") {
    return call_command(table_, window, "record_quality_diagnostic", Json{{"event", event}});
  }
  CommandTable table_;
};

TEST_F(DiagnosticsCommands, FirstRecordCreatesTheStoreFile) {
  auto answer = record({{"category", "prompt"}, {"name", "question"}, {"outcome", "shown"}}, "main");
  ASSERT_TRUE(answer.value) << answer.error.value_or("");
  EXPECT_EQ(*answer.value, true);
  EXPECT_EQ(slurp(store_file()),
            "{\n  \"version\": 1,\n  \"days\": {\n    \"2023-11-14\": {\n      \"counters\": {\n"
            "        \"prompt.question.shown\": 1\n      }\n    }\n  }\n}");
  // The second record reads the stored 1 and adds to it, instead of starting the day again.
  EXPECT_EQ(*record({{"category", "prompt"}, {"name", "question"}, {"outcome", "shown"}}).value, true);
  EXPECT_EQ(load_diagnostics_store(diagnostics_folder())->days["2023-11-14"].counters["prompt.question.shown"], 2u);
}

TEST_F(DiagnosticsCommands, RefusedEventsWriteNothing) {
  EXPECT_EQ(*record({{"category", "integration"}, {"name", "aider"}}).value, false);
  set("privacy.help_improve", "false");
  // A null outcome is accepted like a missing one. The event is refused by the setting, which
  // answers false and not an error.
  EXPECT_EQ(*record({{"category", "prompt"}, {"name", "question"}, {"outcome", nullptr}}).value, false);
  // A refused event doesn't even create the folder.
  EXPECT_FALSE(std::filesystem::exists(diagnostics_folder()));
  set("privacy.help_improve", "no");  // anything but "false" is on
  EXPECT_EQ(*record({{"category", "prompt"}, {"name", "question"}}).value, true);
}

TEST_F(DiagnosticsCommands, ArgumentAndGuardErrors) {
  EXPECT_EQ(record({{"category", "prompt"}}).error,
            "invalid args `event` for command `record_quality_diagnostic`: missing field `name`");
  EXPECT_EQ(record({{"category", "prompt"}, {"name", 3}}).error,
            "invalid args `event` for command `record_quality_diagnostic`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(record({{"category", "prompt"}, {"name", "question"}}, "bridge").error,
            "command not allowed from webview 'bridge'");
  // These three answer to the settings window but not to `main`, which may record events.
  for (auto name : {"get_local_diagnostics_summary", "export_diagnostic_report", "clear_local_diagnostics"})
    EXPECT_EQ(call_command(table_, "main", name).error, "command not allowed from webview 'main'") << name;
  EXPECT_FALSE(std::filesystem::exists(diagnostics_folder()));
}

TEST_F(DiagnosticsCommands, SummarySumsPrunesAndRewrites) {
  auto empty = call_command(table_, "settings", "get_local_diagnostics_summary");
  ASSERT_TRUE(empty.value) << empty.error.value_or("");
  EXPECT_EQ(empty.value->dump(),
            R"({"counters":{},"dayCount":0,"enabled":true,"retentionDays":30,"shareDiagnostics":false})");
  // Reading the summary writes the store, even when there was no file and nothing to count.
  EXPECT_EQ(slurp(store_file()), "{\n  \"version\": 1,\n  \"days\": {}\n}");

  write_file_atomic(store_file(), R"({"version": 7, "days": {
      "2023-11-13": {"counters": {"prompt.question.shown": 2, "app.start.count": 1}},
      "2023-11-14": {"counters": {"prompt.question.shown": 3}},
      "2023-10-01": {"counters": {"prompt.question.shown": 100}},
      "later": {"counters": {}}}})")
      .value();
  set("privacy.help_improve", "false");
  set("privacy.share_diagnostics", "true");
  // Switching recording off doesn't hide what was counted before: the sum is still 2 + 3 = 5. The
  // 100 of 1 October are too old, and `later` is no date, so two days remain.
  auto summary = get_local_diagnostics_summary(store_).value();
  EXPECT_FALSE(summary.enabled);
  EXPECT_TRUE(summary.share_diagnostics);
  EXPECT_EQ(summary.day_count, 2u);
  EXPECT_EQ(summary.counters, (std::map<std::string, uint64_t>{{"app.start.count", 1}, {"prompt.question.shown", 5}}));
  auto stored = load_diagnostics_store(diagnostics_folder()).value();
  // The version found in the file is kept, not reset to 1.
  EXPECT_EQ(stored.version, 7u);
  EXPECT_EQ(stored.days.size(), 2u);
}

TEST_F(DiagnosticsCommands, CorruptStoreFailsUntilCleared) {
  write_file_atomic(store_file(), "{\"version\": 1,").value();
  auto failed = record({{"category", "prompt"}, {"name", "question"}});
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("parse error"), std::string::npos) << *failed.error;
  EXPECT_TRUE(call_command(table_, "settings", "get_local_diagnostics_summary").error);
  // Neither failed command may replace the unreadable file with a fresh store.
  EXPECT_EQ(slurp(store_file()), "{\"version\": 1,");

  EXPECT_EQ(call_command(table_, "settings", "clear_local_diagnostics").value, Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  // Clearing when there is no file succeeds too. Success is a null value, whereas an error would
  // leave the value empty.
  EXPECT_EQ(call_command(table_, "settings", "clear_local_diagnostics").value, Json(nullptr));
  EXPECT_TRUE(call_command(table_, "settings", "get_local_diagnostics_summary").value);
}

// The commands run on the thread that delivers the page's commands: a store put in place as a
// FIFO, a link to /dev/zero or a folder fails at once with its reason, writes nothing over it, and
// clearing removes it (the link itself, not what it names).
TEST_F(DiagnosticsCommands, AStoreThatIsNoRegularFileFailsAtOnceUntilCleared) {
  struct Case {
    const char* what;
    // Places the odd file at the store's path, which must be free at that moment.
    std::function<void(const std::filesystem::path&)> put;
    const char* error;
  };
  ::alarm(30);  // a FIFO held the command until something wrote to it
  // Error 40 is what Linux gives when a link is opened with following forbidden; there is no loop
  // of links here. The alarm set above ends the whole test process if a command blocks, and is
  // called off after the last case.
  for (const auto& [what, put, error] : std::vector<Case>{
           {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
           {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
            "Too many levels of symbolic links (os error 40)"}}) {
    SCOPED_TRACE(what);
    // Neither mkfifo nor create_symlink makes the parent folder.
    std::filesystem::create_directories(diagnostics_folder());
    put(store_file());
    auto failed = record({{"category", "prompt"}, {"name", "question"}});
    EXPECT_EQ(failed.error, error);
    EXPECT_EQ(call_command(table_, "settings", "get_local_diagnostics_summary").error, error);
    // symlink_status looks at the link itself. Plain exists would follow it to /dev/zero and say
    // nothing about the link.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store_file())));
    EXPECT_EQ(call_command(table_, "settings", "clear_local_diagnostics").value, Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store_file())));
    EXPECT_TRUE(call_command(table_, "settings", "get_local_diagnostics_summary").value);
    // The summary just wrote a regular store here, and the next case can't create its own file
    // over it.
    std::filesystem::remove(store_file());
  }
  ::alarm(0);
}

TEST_F(DiagnosticsCommands, OpenLogFolderStartsXdgOpen) {
  const auto marker = dir_.path() / "opened";
  // Written whole, then renamed: the file is not seen before it holds what xdg-open was given.
  stand_in("xdg-open", "printf '%s' \"$*\" > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                           marker.string() + "'");
  // Any window name will do: this command isn't limited to the settings window.
  auto answer = call_command(table_, "bar-or-anything", "open_log_folder");
  const auto logs = local() / "Mewlark" / "logs";
  ASSERT_TRUE(answer.value) << answer.error.value_or("");
  EXPECT_EQ(*answer.value, logs.string());
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  // xdg-open is started, not waited for: on a busy machine it may take a while to run.
  for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slurp(marker), logs.string()) << "xdg-open did not run within 20 s";

  // Although the program isn't waited for, a failure to start it still reaches the caller as an
  // error.
  std::filesystem::remove(dir_.path() / "bin" / "xdg-open");
  EXPECT_EQ(call_command(table_, "main", "open_log_folder").error,
            "failed to launch xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mewlark::diagnostics
