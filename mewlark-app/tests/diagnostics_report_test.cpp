#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "diagnostics_test_support.h"
#include "mewlark/app/diagnostics/diagnostics_commands.h"
#include "mewlark/app/diagnostics/report.h"

namespace mewlark::diagnostics {
namespace {

using testing::call_command;

// Ends both expected reports. Its leading newline makes the blank line between the last counter
// and this heading.
constexpr std::string_view kPolicyTail =
    "\n## Excluded By Policy\n"
    "- Prompts, replies, transcripts, terminal output, commands, file paths, raw payloads, raw logs, credentials, "
    "and crash dumps are not included.\n";

class ReportExport : public testing::ProfileFixture {
 protected:
  // The table runs each posted task at once on the calling thread, so call_command finds the
  // answer without a loop to turn.
  ReportExport() : table_([](std::function<void()> task) { task(); }) {
    register_diagnostics_commands(table_, store_, "5.1.2");
    // Answers only to the exact arguments `-sr`. The spaces around its output must be trimmed for
    // the report to read `Linux 6.1.0-test`.
    stand_in("uname", "[ \"$*\" = \"-sr\" ] && printf '  Linux 6.1.0-test \\n'");
  }
  // Exports through the command and answers the report's text.
  std::string export_report() {
    auto answer = call_command(table_, "settings", "export_diagnostic_report");
    // An ASSERT can't be used in a function that returns a value, so a failed export is recorded
    // by hand and gives an empty text.
    if (!answer.value) {
      ADD_FAILURE() << answer.error.value_or("no answer");
      return {};
    }
    EXPECT_EQ((*answer.value)["message"], "Diagnostic report exported locally. Nothing was uploaded.");
    const std::string path = (*answer.value)["path"];
    EXPECT_EQ(std::filesystem::path(path), diagnostics_folder() / "mewlark-diagnostics-20231114-221320.md");
    return slurp(path);
  }
  CommandTable table_;
};

TEST_F(ReportExport, DefaultSettingsOnANewProfile) {
  EXPECT_EQ(export_report(),
            std::string("# Mewlark Diagnostic Report\n"
                        "\n"
                        "This report was created locally by explicit user action. It has not been uploaded.\n"
                        "\n"
                        "## Product\n"
                        "- App version: 5.1.2\n"
                        "- Build channel: Stable\n"
                        "- OS version: Linux 6.1.0-test\n"
                        "- Architecture: x86_64\n"
                        "- Debug mode: false\n"
                        "- Help improve Mewlark: true\n"
                        "- Share diagnostics with Mewlark: false\n"
                        "\n"
                        "## Local Aggregate Counters\n"
                        "- No local aggregate counters recorded.\n") +
                std::string(kPolicyTail));
  // Exporting leaves an empty store behind even though the profile had none.
  EXPECT_EQ(slurp(store_file()), "{\n  \"version\": 1,\n  \"days\": {}\n}");
}

TEST_F(ReportExport, ChangedSettingsAndCountersOverSeveralDays) {
  set("labs.beta_updates", "yes");
  set("privacy.help_improve", "false");
  set("privacy.share_diagnostics", "true");
  // Debug mode comes from this flag file and not from a setting. The folder must exist first,
  // since ofstream doesn't create it.
  std::filesystem::create_directories(local() / "Mewlark" / "logs");
  std::ofstream(local() / "Mewlark" / "logs" / "debug_mode.flag") << "1";
  write_file_atomic(store_file(), R"({"version": 1, "days": {
      "2023-11-14": {"counters": {"update.check.current": 1, "prompt.question.shown": 3}},
      "2023-11-01": {"counters": {"prompt.question.shown": 2, "app.start.count": 4}},
      "2023-10-15": {"counters": {"app.start.count": 50}}}})")
      .value();
  // Counters are summed by key over the days kept: prompt.question.shown is 3 + 2 = 5, while
  // app.start.count stays 4 because the 50 of 15 October are 30 days old.
  EXPECT_EQ(export_report(),
            std::string("# Mewlark Diagnostic Report\n"
                        "\n"
                        "This report was created locally by explicit user action. It has not been uploaded.\n"
                        "\n"
                        "## Product\n"
                        "- App version: 5.1.2\n"
                        "- Build channel: Beta\n"
                        "- OS version: Linux 6.1.0-test\n"
                        "- Architecture: x86_64\n"
                        "- Debug mode: true\n"
                        "- Help improve Mewlark: false\n"
                        "- Share diagnostics with Mewlark: true\n"
                        "\n"
                        "## Local Aggregate Counters\n"
                        "- app.start.count: 4\n"
                        "- prompt.question.shown: 5\n"
                        "- update.check.current: 1\n") +
                std::string(kPolicyTail));
  EXPECT_EQ(load_diagnostics_store(diagnostics_folder())->days.size(), 2u);  // 15 October was pruned
}

TEST_F(ReportExport, OsVersionFallsBackWhenUnameIsMissingOrSilent) {
  EXPECT_EQ(os_version_text(), "Linux 6.1.0-test");
  stand_in("uname", "printf ' \\n\\t'");
  EXPECT_EQ(os_version_text(), "Linux");
  std::filesystem::remove(dir_.path() / "bin" / "uname");
  EXPECT_EQ(os_version_text(), "Linux");
}

TEST_F(ReportExport, CorruptStoreWritesNoReport) {
  write_file_atomic(store_file(), R"({"version": 1, "days": {}, "days": {}})").value();
  auto answer = call_command(table_, "settings", "export_diagnostic_report");
  EXPECT_EQ(answer.error, "duplicate field `days`");
  // The one entry is the corrupt store itself: neither a report nor a temporary file was left
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(diagnostics_folder()), {}), 1);
}

TEST(ReportFileName, UsesTheUtcTime) {
  // 23:59:59 on 14 November at UTC-05:00 is already the 15th in UTC.
  EXPECT_EQ(report_file_name(1'700'024'399'000), "mewlark-diagnostics-20231115-045959.md");
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(report_file_name(1'700'000'000'999), "mewlark-diagnostics-20231114-221320.md");
}

}  // namespace
}  // namespace mewlark::diagnostics
