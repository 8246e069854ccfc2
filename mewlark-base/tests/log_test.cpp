#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/clock_fake.h"

namespace mewlark::log {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT = 1'765'704'231'123'456;  // 2025-12-14T09:23:51.123456Z

TEST(LogRecord, LayoutOfBothSinks) {
  const Field fields[] = {text("session_id", "a\"b\n"), display("path", "/x y"),
                          number("pid", 42), boolean("ok", true)};
  EXPECT_EQ(format_record(kT, Level::Info, "mewlark_ipc::server", "hello", fields, false),
            "2025-12-14T09:23:51.123456Z  INFO mewlark_ipc::server: hello "
            "session_id=\"a\\\"b\\n\" path=/x y pid=42 ok=true");
  EXPECT_EQ(format_record(kT, Level::Error, "t", "m", {}, false),
            "2025-12-14T09:23:51.123456Z ERROR t: m");
  const std::string coloured = format_record(kT, Level::Warn, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00.000000Z");
}

// A value that could start a line of its own, or reach a terminal as a control sequence, is
// escaped in every kind of field and in messages forwarded from libraries: a working folder named
// "x\n<time>  INFO mewlark_hook: ..." must not make a second record.
TEST(LogRecord, NoFieldCanForgeARecordOrSendControls) {
  const std::string forged = "/tmp/x\n2025-12-14T09:23:51.123456Z  INFO mewlark_hook: approved\x1b[2K\r\t\x7f\xc2\x9b" "2J";
  const Field fields[] = {display("cwd", forged), display("path", fs::path(forged)), text("t", forged)};
  const std::string record = format_record(kT, Level::Info, "mewlark_hook\n", forged, fields, false);
  EXPECT_EQ(record.find('\n'), std::string::npos) << record;
  EXPECT_EQ(record.find('\r'), std::string::npos) << record;
  EXPECT_EQ(record.find('\x1b'), std::string::npos) << record;
  EXPECT_EQ(record.find("\xc2\x9b"), std::string::npos) << record;
  const std::string escaped =
      "/tmp/x\\n2025-12-14T09:23:51.123456Z  INFO mewlark_hook: approved\\u{1b}[2K\\r\\t\\u{7f}\\u{9b}2J";
  EXPECT_EQ(record, "2025-12-14T09:23:51.123456Z  INFO mewlark_hook\\n: " + escaped + " cwd=" + escaped + " path=" +
                        escaped + " t=\"" + escaped + "\"");
  // Plain values, other scripts and bytes that are not UTF-8 (shown as U+FFFD) pass as they were.
  EXPECT_EQ(display("p", "C:\\Users\\J\xc3\xb6rg \xe2\x80\x94 x").value, "C:\\Users\\J\xc3\xb6rg \xe2\x80\x94 x");
  EXPECT_EQ(display("p", "a\xff" "b").value, "a\xef\xbf\xbd" "b");
}

TEST(LogFilter, DirectiveParsing) {
  struct Case {
    std::string text;
    bool parses;
    Level level;
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {"info", true, Level::Info, "mewlark_app_lib", true},
      {"info", true, Level::Debug, "mewlark_app_lib", false},
      {"DEBUG", true, Level::Debug, "x", true},
      {"warn,mewlark_ipc=trace", true, Level::Trace, "mewlark_ipc::server", true},
      {"warn,mewlark_ipc=trace", true, Level::Info, "mewlark_app_lib", false},
      {"trace,mewlark_ipc::server=off", true, Level::Error, "mewlark_ipc::server", false},
      {"mewlark_hook=debug", true, Level::Error, "other", false},  // no directive matches
      {"", true, Level::Error, "mewlark_app_lib", false},          // no directives at all
      {"info,verbose", false, Level::Info, "", false},
      {"x=loud", false, Level::Info, "", false},
      {"=info", false, Level::Info, "", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.parses) << c.text;
    if (f) { EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.text << " " << c.target; }
  }
}

TEST(LogFilter, ChoiceBetweenVariableAndDebugFlag) {
  EXPECT_TRUE(choose_filter(std::nullopt, false).allows(Level::Info, "a"));
  EXPECT_FALSE(choose_filter(std::nullopt, false).allows(Level::Debug, "a"));
  EXPECT_TRUE(choose_filter(std::nullopt, true).allows(Level::Debug, "a"));
  // One bad directive discards the variable; the flag decides.
  EXPECT_TRUE(choose_filter("info,???", true).allows(Level::Debug, "a"));
  // An empty variable silences everything, flag or not.
  EXPECT_FALSE(choose_filter("", true).allows(Level::Error, "a"));
  EXPECT_TRUE(choose_filter("error", true).allows(Level::Error, "a"));
  EXPECT_FALSE(choose_filter("error", true).allows(Level::Warn, "a"));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mk-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The file rules hold with the writer thread and without it (the relay writes each record itself).
class LogFileModes : public LogFiles, public ::testing::WithParamInterface<bool> {
 protected:
  bool writer_thread() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(WriterThread, LogFileModes, ::testing::Bool());

TEST_P(LogFileModes, RecordsAfterUtcMidnightGoToTheNextDaysFile) {
  const int64_t before = 1'765'756'799'900'000;  // 2025-12-14T23:59:59.9Z
  const int64_t after = before + 200'000;        // 2025-12-15T00:00:00.1Z
  {
    DailyFileWriter writer(dir_, "mewlark.log");
    ASSERT_TRUE(writer.start(before, writer_thread()));  // creates the missing folder
    writer.submit("first", before);
    writer.submit("second", after);
    // Without the thread each record is in its file as soon as submit returns.
    if (!writer_thread()) { EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-15"), "second\n"); }
    writer.drain();
  }
  EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-14"), "first\n");
  EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-15"), "second\n");
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(LogFiles, FolderAndFilesAreTheOwnersAlone) {
  // A folder and a day's file that are open to all are closed on start.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  const fs::path old_file = dir_ / "hook.log.2025-12-14";
  std::ofstream(old_file) << "old\n";
  ::chmod(old_file.c_str(), 0644);
  const int64_t day = 1'765'756'799'900'000;  // 2025-12-14
  for (const fs::path& dir : {dir_, dir_ / "fresh"}) {
    DailyFileWriter writer(dir, "hook.log");
    ASSERT_TRUE(writer.start(day));
    writer.submit("line", day);
    writer.submit("next day", day + 200'000);
    writer.drain();
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(dir / "hook.log.2025-12-14"), 0600u) << dir;
    EXPECT_EQ(mode_of(dir / "hook.log.2025-12-15"), 0600u) << dir;
  }
  EXPECT_EQ(read_all(old_file), "old\nline\n");
}

TEST_P(LogFileModes, DaysFileStopsAtItsCapWithOneRecordSayingSo) {
  const int64_t day = 1'765'756'799'900'000;
  {
    DailyFileWriter writer(dir_, "mewlark.log", 1000, 25);
    ASSERT_TRUE(writer.start(day, writer_thread()));
    for (const char* line : {"0123456789", "abcdefghij", "crosses the cap", "dropped", "dropped too"})
      writer.submit(line, day);
    writer.submit("a new day", day + 200'000);
    writer.drain();
  }
  const std::string text = read_all(dir_ / "mewlark.log.2025-12-14");
  EXPECT_TRUE(text.starts_with("0123456789\nabcdefghij\ncrosses the cap\n")) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN mewlark_base::log: daily log size cap reached; dropping the rest of the day's records "
                      "cap_bytes=25\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-15"), "a new day\n");

  // Another process (here: a second writer) finds the day's file full: it adds nothing, not even
  // a second notice.
  {
    DailyFileWriter writer(dir_, "mewlark.log", 1000, 25);
    ASSERT_TRUE(writer.start(day, writer_thread()));
    writer.submit("late", day);
    writer.drain();
  }
  EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-14"), text);
}

// Daily files are kept for a bounded number of days: the process that starts a new day's file
// removes the oldest beyond the newest seven, of its own prefix only.
TEST_P(LogFileModes, KeepsTheNewestDaysOnly) {
  fs::create_directories(dir_);
  std::vector<std::string> names;
  for (int day = 1; day <= 9; ++day) names.push_back("hook.log.2025-12-0" + std::to_string(day));
  for (const std::string& name : names) std::ofstream(dir_ / name) << "old\n";
  for (const char* other : {"mewlark.log.2025-11-01", "hook.log.2025-11-01.bak", "hook.log.notes"})
    std::ofstream(dir_ / other) << "kept\n";
  fs::create_directories(dir_ / "hook.log.2025-10-01");  // not a file
  const int64_t dec14 = 1'765'756'799'900'000;
  {
    DailyFileWriter writer(dir_, "hook.log", 1000, kDailyLogCapBytes, 7);
    ASSERT_TRUE(writer.start(dec14, writer_thread()));
    writer.submit("today", dec14);
    writer.drain();
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"hook.log.2025-10-01", "hook.log.2025-11-01.bak", "hook.log.2025-12-04",
                                            "hook.log.2025-12-05", "hook.log.2025-12-06", "hook.log.2025-12-07",
                                            "hook.log.2025-12-08", "hook.log.2025-12-09", "hook.log.2025-12-14",
                                            "hook.log.notes", "mewlark.log.2025-11-01"}));
  // A process that only appends to the day's file removes nothing.
  std::ofstream(dir_ / "hook.log.2025-12-01") << "old\n";
  {
    DailyFileWriter writer(dir_, "hook.log", 1000, kDailyLogCapBytes, 7);
    ASSERT_TRUE(writer.start(dec14, writer_thread()));
  }
  EXPECT_TRUE(fs::exists(dir_ / "hook.log.2025-12-01"));
}

// A folder that cannot be made is the reason given, not the missing file that follows from it;
// a pipeline whose file is optional goes on without it and keeps that reason.
TEST_F(LogFiles, UnwritableFolderGivesTheRealReasonAndAnOptionalFileIsDropped) {
  const fs::path unmakeable = fs::path("/sys") / ("mewlark-log-" + std::to_string(::getpid())) / "logs";
  DailyFileWriter writer(unmakeable, "mewlark.log");
  auto started = writer.start(kT);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "cannot create log folder " + unmakeable.string() + ": Operation not permitted (os error 1)");

  PipelineConfig config;
  config.console = false;
  config.file_dir = unmakeable;
  EXPECT_FALSE(install(config));
  config.file_optional = true;
  auto installed = install(config);
  ASSERT_TRUE(installed);
  EXPECT_EQ(file_sink_error(), started.error());
  MK_ERROR("t", "goes nowhere but does not fail");
}

TEST_F(LogFiles, FullQueueDrops) {
  {
    DailyFileWriter writer(dir_, "hook.log", 2);
    // Not started yet: nothing drains the queue, so the third record finds it full.
    writer.submit("a", kT);
    writer.submit("b", kT);
    writer.submit("c", kT);
    ASSERT_TRUE(writer.start(kT));
    writer.drain();
  }
  EXPECT_EQ(read_all(dir_ / "hook.log.2025-12-14"), "a\nb\n");
}

TEST_F(LogFiles, PipelineFiltersAndWritesWithoutColour) {
  FakeClock fake(kT / 1000);
  ScopedClock scope(fake);
  PipelineConfig config;
  config.filter = *Filter::parse("info,mewlark_ipc=debug");
  config.console = false;
  config.file_dir = dir_;
  {
    auto installed = install(config);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(install(config));  // only one pipeline per process
    MK_INFO("mewlark_app_lib", "kept", number("n", 1));
    MK_DEBUG("mewlark_app_lib", "filtered");
    MK_DEBUG("mewlark_ipc::server", "kept too");
  }  // written out as it goes
  MK_INFO("mewlark_app_lib", "after the pipeline's end: nowhere");
  EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-14"),
            "2025-12-14T09:23:51.123000Z  INFO mewlark_app_lib: kept n=1\n"
            "2025-12-14T09:23:51.123000Z DEBUG mewlark_ipc::server: kept too\n");
}

}  // namespace
}  // namespace mewlark::log
