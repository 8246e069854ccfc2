#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"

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
    if (f) EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.text << " " << c.target;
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
    if (!writer_thread()) EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-15"), "second\n");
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
  // A folder and a day's file left open to all by an older version are closed on start.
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

TEST_F(LogFiles, FullQueueDropsAndCounts) {
  DailyFileWriter writer(dir_, "hook.log", 2);
  // Not started: nothing drains the queue, so the third record finds it full.
  writer.submit("a", kT);
  writer.submit("b", kT);
  writer.submit("c", kT);
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST_F(LogFiles, PipelineFiltersAndWritesWithoutColour) {
  FakeClock fake(kT / 1000);
  ScopedClock scope(fake);
  PipelineConfig config;
  config.filter = *Filter::parse("info,mewlark_ipc=debug");
  config.console = false;
  config.file_dir = dir_;
  ASSERT_TRUE(install(config));
  EXPECT_FALSE(install(config));  // only one pipeline per process
  MK_INFO("mewlark_app_lib", "kept", number("n", 1));
  MK_DEBUG("mewlark_app_lib", "filtered");
  MK_DEBUG("mewlark_ipc::server", "kept too");
  drain_for_tests();
  uninstall_for_tests();
  EXPECT_EQ(read_all(dir_ / "mewlark.log.2025-12-14"),
            "2025-12-14T09:23:51.123000Z  INFO mewlark_app_lib: kept n=1\n"
            "2025-12-14T09:23:51.123000Z DEBUG mewlark_ipc::server: kept too\n");
}

}  // namespace
}  // namespace mewlark::log
