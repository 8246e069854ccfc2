// Aider: the input and chat history parsers (local times across daylight-saving changes), the
// live sessions with their console-title stamp, and a renamed `sleep` as aider on the real
// process table, stamped through a pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery_test_support.h"
#include "mewlark/app/discovery/aider.h"
#include "mewlark/app/sessions/session_list.h"
#include "mewlark/base/time.h"
#include "mewlark/platform/consoles_fake.h"

namespace mewlark::discovery {
namespace {

using terminal::TerminalHostKind;
using testing::DiscoveryFixture;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Sets TZ for the scope and restores the earlier value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) setenv("TZ", previous_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// The local times themselves are read by the time module (its table covers the same changes).
TEST(AiderHistoryTest, HeaderInASkippedHourIsNoHeader) {
  ScopedTimeZone zone("Europe/Berlin");
  // A header in the skipped hour is no header: its entry's lines join the entry before.
  const std::string history =
      "# 2026-03-29 01:59:00\n+first part\n# 2026-03-29 02:30:00\n+second part\n";
  auto entry = latest_aider_prompt_in(history, 0);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "first part\nsecond part");
  EXPECT_EQ(entry->time, *parse_local_date_time_ms("2026-03-29 01:59:00"));
}

TEST(AiderHistoryTest, LatestPromptSkipsAnswersCommandsAndEarlierRuns) {
  ScopedTimeZone zone("UTC");
  const int64_t created = *parse_local_date_time_ms("2026-12-14 10:02:00");
  struct Case {
    std::string history;
    std::optional<std::string> prompt;
  };
  const std::vector<Case> cases = {
      {"# 2026-12-14 10:01:00\n+Add a cart\n+  to the shop  \n# 2026-12-14 10:01:30\n+y\n", "Add a cart\n  to the shop"},
      {"# 2026-12-14 10:01:00\n+real prompt\n# 2026-12-14 10:01:10\n+/add file.py\n", "real prompt"},
      {"# 2026-12-14 10:01:00\n+use a/b paths\n", "use a/b paths"},
      {"# 2026-12-14 09:59:59\n+typed 121 s before the start\n", std::nullopt},
      {"# 2026-12-14 10:00:01\n+typed 119 s before the start\n", "typed 119 s before the start"},
      {"+before any header\nnot a prompt line\n", "before any header"},
      {"# 2026-12-14 10:01:00\n+EXIT\n+\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = latest_aider_prompt_in(c.history, created);
    EXPECT_EQ(entry ? std::optional<std::string>(entry->text) : std::nullopt, c.prompt) << c.history;
  }
}

TEST(AiderHistoryTest, ChatRepliesMatchThePromptByItsWords) {
  const std::string chat =
      "# aider chat started\n\n"
      "#### Add   a cart\n"
      "Sure.\n> quoted outside code\n```python\n> kept inside code\n```   \nDone.  \n\n"
      "   #### something else\n"
      "Other reply.\n"
      "#### \n"
      "orphan body\n"
      "#### only quotes\n> gone\n";
  auto exchanges = parse_aider_chat_history(chat);
  ASSERT_THAT(exchanges, SizeIs(2));
  EXPECT_EQ(exchanges[0].heading, "Add   a cart");
  EXPECT_EQ(exchanges[0].body, "Sure.\n```python\n> kept inside code\n```\nDone.");
  EXPECT_EQ(aider_reply_in(exchanges, "Add a\n cart"), exchanges[0].body);
  EXPECT_EQ(aider_reply_in(exchanges, std::nullopt), "Other reply.");
  EXPECT_EQ(aider_reply_in(exchanges, "   "), "Other reply.");
  EXPECT_EQ(aider_reply_in(exchanges, "no such prompt"), std::nullopt);
  EXPECT_EQ(normalize_whitespace(" a\u00a0\u3000b \t c\n"), "a b c");
  EXPECT_EQ(normalize_whitespace("   "), "");
}

DetectedAgentProcess aider(uint32_t pid, TerminalHostKind kind = TerminalHostKind::Console) {
  DetectedAgentProcess p;
  p.pid = pid;
  p.created_ms = DiscoveryFixture::kStart - 30'000;
  p.cpu_ms = 500;
  p.pid_chain = {pid, 800, 1};
  p.host_kind = kind;
  p.host_pid = 800;
  if (kind == TerminalHostKind::WindowsTerminal) p.wt_hwnd = 0x99;
  return p;
}

class AiderScannerTest : public ::testing::Test {
 protected:
  AiderScannerTest() {
    services.stamp_console_title = [this](uint32_t pid, std::string_view title) -> std::expected<void, std::string> {
      stamps.emplace_back(title);
      if (stamp_error) return std::unexpected(*stamp_error);
      return {};
    };
  }
  AiderLiveScanner scanner() { return AiderLiveScanner(fx.shared_state(), fx.emitter(), services); }
  DiscoveryFixture fx;
  ScannerServices services;
  std::vector<std::string> stamps;
  std::optional<std::string> stamp_error;
};

TEST_F(AiderScannerTest, SessionTakesItsTextsFromTheHistoryFiles) {
  ScopedTimeZone zone("UTC");
  auto live = scanner();
  EXPECT_TRUE(live.merge({aider(4242)}));
  auto record = fx.session("aider-live:4242");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "Aider session");
  EXPECT_EQ(record->agent_says, "Aider is running");
  EXPECT_EQ(record->you_say, std::nullopt);
  EXPECT_EQ(record->agent, "Aider");
  EXPECT_EQ(record->terminal, "Console");
  EXPECT_EQ(record->created_at, DiscoveryFixture::kStart - 30'000);

  fx.write(fx.home() / ".aider.input.history", "# 2027-01-15 08:00:00\n+Write the tests\n", fx.now());
  fx.write(fx.home() / ".aider.chat.history.md", "#### Write the tests\nTests written.\nAll green.\n", fx.now());
  EXPECT_TRUE(live.merge({aider(4242)}));
  record = fx.session("aider-live:4242");
  EXPECT_EQ(record->title, "Write the tests");
  EXPECT_EQ(record->you_say, "Write the tests");
  EXPECT_EQ(record->agent_says, "Tests written.");
  EXPECT_FALSE(live.merge({aider(4242)}));

  fx.clock().advance_ms(15'001);
  EXPECT_TRUE(live.merge({aider(4242)}));
  EXPECT_EQ(fx.session("aider-live:4242")->status, SessionStatus::Idle);
  EXPECT_EQ(fx.session("aider-live:4242")->last_running_event_at, 0);
}

// The history files are read as regular files only and by their end: a named pipe or a link to
// an endless device in their place holds nothing up, and a line a crash left half written costs
// that line alone.
TEST_F(AiderScannerTest, HistoryFilesThatAreNoRegularFilesOrHoldABadLineStopNothing) {
  ScopedTimeZone zone("UTC");
  ASSERT_EQ(::mkfifo((fx.home() / ".aider.input.history").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", fx.home() / ".aider.chat.history.md");
  auto live = scanner();
  ::alarm(30);  // a hang ends the test run instead of stalling it
  EXPECT_TRUE(live.merge({aider(4242)}));
  ::alarm(0);
  EXPECT_EQ(fx.session("aider-live:4242")->title, "Aider session");
  EXPECT_EQ(fx.session("aider-live:4242")->agent_says, "Aider is running");

  std::filesystem::remove(fx.home() / ".aider.input.history");
  std::filesystem::remove(fx.home() / ".aider.chat.history.md");
  fx.write(fx.home() / ".aider.input.history", "# 2027-01-15 08:00:00\n+Write \xE2\x82\n# 2027-01-15 08:01:00\n+Write the tests\n",
           fx.now());
  fx.write(fx.home() / ".aider.chat.history.md", "#### Write the tests\n\xff cut\nTests written.\n", fx.now());
  EXPECT_TRUE(live.merge({aider(4242)}));
  EXPECT_EQ(fx.session("aider-live:4242")->you_say, "Write the tests");
  EXPECT_EQ(fx.session("aider-live:4242")->agent_says, "Tests written.");
}

TEST_F(AiderScannerTest, ConsoleTitleIsStampedOncePerHost) {
  auto live = scanner();
  live.merge({aider(4242), aider(77, TerminalHostKind::WindowsTerminal), aider(55, TerminalHostKind::VsCode)});
  EXPECT_THAT(stamps, ElementsAre("Aider [mk-4242]", "Aider [mk-77]"));
  EXPECT_EQ(fx.session("aider-live:4242")->identity.console_title, "Aider [mk-4242]");
  EXPECT_EQ(fx.session("aider-live:4242")->identity.tab_name, std::nullopt);
  EXPECT_EQ(fx.session("aider-live:77")->identity.console_title, "Aider [mk-77]");
  EXPECT_EQ(fx.session("aider-live:77")->identity.tab_name, "Aider [mk-77]");
  EXPECT_EQ(fx.session("aider-live:77")->identity.wt_pid, 800u);
  EXPECT_EQ(fx.session("aider-live:55")->identity.console_title, std::nullopt);
  EXPECT_EQ(fx.session("aider-live:55")->terminal, "VS Code Terminal");

  live.merge({aider(4242), aider(77, TerminalHostKind::WindowsTerminal), aider(55, TerminalHostKind::VsCode)});
  EXPECT_THAT(stamps, SizeIs(2));

  // The host changes to one without a title: the stamp goes with the next identity write.
  live.merge({aider(4242, TerminalHostKind::VsCode)});
  EXPECT_EQ(fx.session("aider-live:4242")->identity.console_title, std::nullopt);
  EXPECT_FALSE(fx.session("aider-live:77"));
}

TEST_F(AiderScannerTest, FailedStampWarnsAndIsTriedAgain) {
  stamp_error = "no visible window found for any ancestor of pid 4242";
  testing::LogCapture logs;
  auto live = scanner();
  live.merge({aider(4242)});
  live.merge({aider(4242)});
  EXPECT_THAT(stamps, SizeIs(2));
  EXPECT_THAT(logs.matching("failed to stamp Aider console title for terminal switching"), SizeIs(2));
  EXPECT_EQ(fx.session("aider-live:4242")->identity.console_title, std::nullopt);
}

// The title is written with no lock held: the session list, the dismissed set and the activity
// table all answer while a stamp is under way, and the card being stamped is already listed.
TEST_F(AiderScannerTest, StampIsWrittenWithNoLockHeld) {
  std::promise<std::string> listed;
  auto listing = listed.get_future();
  std::thread lister;
  bool answered = false;
  services.stamp_console_title = [&](uint32_t, std::string_view) -> std::expected<void, std::string> {
    lister = std::thread([&] {
      (void)fx.state().dismissed_sessions->lock();
      (void)fx.state().aider_live_activity->lock();
      listed.set_value(list_sessions(fx.state()));
    });
    // A bound only so that a held lock fails the test instead of hanging it.
    answered = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return {};
  };
  auto live = scanner();
  EXPECT_TRUE(live.merge({aider(4242)}));
  lister.join();
  ASSERT_TRUE(answered);
  EXPECT_NE(listing.get().find("aider-live:4242"), std::string::npos);
  EXPECT_EQ(fx.session("aider-live:4242")->identity.console_title, "Aider [mk-4242]");
}

TEST_F(AiderScannerTest, CoveredNestedAndDismissedProcessesGetNoSession) {
  auto live = scanner();
  live.merge({aider(4242)});
  // A Claude session started from inside Aider's shell covers nothing of Aider's.
  Session claude;
  claude.agent = "Claude";
  claude.identity.pid_chain = {4242, 800};
  claude.id = "claude-1";
  (*fx.state().sessions->lock())["claude-1"] = claude;
  live.merge({aider(4242)});
  EXPECT_TRUE(fx.session("aider-live:4242"));
  Session hooked = claude;
  hooked.agent = "Aider";
  hooked.id = "aider-1";
  (*fx.state().sessions->lock())["aider-1"] = hooked;
  EXPECT_TRUE(live.merge({aider(4242)}));
  EXPECT_FALSE(fx.session("aider-live:4242"));

  fx.state().dismissed_sessions->lock()->insert("aider-live:9");
  EXPECT_FALSE(live.merge({aider(9)}));
  EXPECT_FALSE(fx.session("aider-live:9"));

  // aider.exe started by a detected uv.exe: only the outer one stays.
  auto uv = aider(100), inner = aider(101);
  inner.pid_chain = {101, 100, 800};
  auto kept = drop_nested_aider_processes({inner, uv});
  ASSERT_THAT(kept, SizeIs(1));
  EXPECT_EQ(kept[0].pid, 100u);
}

TEST_F(AiderScannerTest, WezTermPaneLearnedEarlierIsKept) {
  auto p = aider(4242, TerminalHostKind::WezTerm);
  p.wezterm_pane = "4";
  p.wezterm_socket = "/run/w.sock";
  auto live = scanner();
  live.merge({p});
  p.wezterm_pane.reset();
  EXPECT_FALSE(live.merge({p}));
  EXPECT_EQ(fx.session("aider-live:4242")->identity.wezterm_pane, "4");
  EXPECT_EQ(fx.session("aider-live:4242")->identity.wezterm_socket, "/run/w.sock");
}

// A renamed `sleep` writing to a pseudo-terminal: found by the real scan, and its terminal gets
// the title sequence.
TEST(AiderProcessTest, RenamedSleepAsAiderIsFoundAndItsTerminalStamped) {
  testing::OwnProcessTree own_processes;
  DiscoveryFixture fx;
  platform::FakeConsoles own_console;  // the application itself has no console window
  own_console.window.reset();
  platform::ScopedConsoles consoles(own_console);

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_path = ptsname(master);
  const auto program = fx.home() / "bin" / "aider";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sleep", program);
  const std::string script = "'" + program.string() + "' 60 >'" + slave_path + "'; true";
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t shell = 0;
  ASSERT_EQ(posix_spawnp(&shell, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  platform::Pid pid = 0;
  for (int i = 0; i < 400 && !pid; ++i) {
    for (const auto& entry : platform::process_table().snapshot())
      if (entry.parent_pid == static_cast<platform::Pid>(shell) && entry.name == "aider") pid = entry.pid;
    if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(pid, 0u);

  AiderLiveScanner live(fx.shared_state(), fx.emitter(), default_scanner_services(nullptr));
  EXPECT_TRUE(live.run_pass());
  const std::string id = "aider-live:" + std::to_string(pid);
  auto record = fx.session(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->identity.pid_chain.front(), pid);
  const std::string title = "Aider [mk-" + std::to_string(pid).substr(0, 8) + "]";
  EXPECT_EQ(record->identity.console_title, title);

  std::string received;
  pollfd waiting{master, POLLIN, 0};
  while (received.find('\x07') == std::string::npos && poll(&waiting, 1, 2000) > 0) {
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, "\x1b]0;" + title + "\x07");

  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ::close(master);
  EXPECT_TRUE(live.run_pass());
  EXPECT_FALSE(fx.session(id));
}

// A terminal that takes no output (stopped with Ctrl+S, or full with nobody reading) gets no
// title and never holds the caller; once it takes output again the title is written.
TEST(AiderProcessTest, TerminalTakingNoOutputIsNotWaitedFor) {
  testing::OwnProcessTree own_processes;
  platform::FakeConsoles own_console;  // the application itself has no console window
  own_console.window.reset();
  platform::ScopedConsoles consoles(own_console);
  const auto stamp = default_scanner_services(nullptr).stamp_console_title;

  enum class Stall { Stopped, Full };
  for (Stall stall : {Stall::Stopped, Stall::Full}) {
    SCOPED_TRACE(stall == Stall::Stopped ? "stopped" : "full");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave_path = ptsname(master);
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    // No echo or newline translation: the master then reads exactly what was written.
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    if (stall == Stall::Stopped) {
      ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    } else {
      // The pty moves written bytes on to the master side asynchronously, freeing room again, so
      // fill until the terminal has stayed unwritable for a while.
      const std::string filler(256, 'x');
      size_t filled = 0;
      for (;;) {
        for (size_t chunk = filler.size(); chunk > 0;) {
          const ssize_t n = ::write(slave, filler.data(), chunk);
          if (n > 0) filled += static_cast<size_t>(n);
          else if (chunk > 1) chunk = 1;  // top the buffer up to the last byte
          else break;
        }
        pollfd room{slave, POLLOUT, 0};
        if (poll(&room, 1, 300) == 0) break;
      }
      ASSERT_GT(filled, 0u);
    }

    const std::string script = "exec sleep 60 >'" + slave_path + "'";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const std::string stdout_link = "/proc/" + std::to_string(child) + "/fd/1";
    // Bounded generously: on a loaded machine the shell can take a while to reach exec.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(stdout_link, ec).string() == slave_path) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(std::filesystem::read_symlink(stdout_link).string(), slave_path);

    // What lets a stuck writer go on: resume output, or read the buffer empty.
    std::string received;
    auto release = [&] {
      if (stall == Stall::Stopped) tcflow(slave, TCOON);
      pollfd waiting{master, POLLIN, 0};
      char buffer[4096];
      while (poll(&waiting, 1, 200) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
      }
    };

    testing::LogCapture logs;
    auto attempt = std::async(std::launch::async, [&] { return stamp(static_cast<uint32_t>(child), "Aider [mk-1]"); });
    // A bound only so that a blocking write fails the test instead of hanging it.
    const bool returned = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) release();
    auto result = attempt.get();
    EXPECT_TRUE(returned) << "the stamp waited for the terminal";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "terminal takes no output now (stopped or not read)");
    EXPECT_THAT(logs.matching("terminal takes no output now; Aider title not written"), SizeIs(1));

    release();
    received.clear();
    // The pty moves what was read on asynchronously: wait until the terminal takes output again.
    pollfd writable{slave, POLLOUT, 0};
    ASSERT_EQ(poll(&writable, 1, 10000), 1);
    EXPECT_TRUE(stamp(static_cast<uint32_t>(child), "Aider [mk-1]"));
    const std::string expected = "\x1b]0;Aider [mk-1]\x07";
    for (int i = 0; i < 50 && received.size() < expected.size(); ++i) release();
    EXPECT_EQ(received, expected);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(slave);
    ::close(master);
  }
}

}  // namespace
}  // namespace mewlark::discovery
