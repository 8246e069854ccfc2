// The real mewlark-hook where Linux differs from the Windows desktop its rules come from: who the
// user is, a terminal that takes no output, a process without HOME, what reaches its log, and
// where the pipe's socket goes when the data folder's path is too long for one.

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "mewlark/base/fs.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/log.h"
#include "odd_files.h"
#include "test_support.h"

namespace mewlark::hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::RunOptions;
using testing::ScriptedServer;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

json stop_event() { return {{"hook_event_name", "Stop"}, {"session_id", "linux-1"}}; }

ScriptedServer::Action allow(const json& request) {
  return {json{{"type", "permission_response"}, {"request_id", request["request_id"]}, {"allow", true}}.dump()};
}

std::vector<fs::path> hook_logs(const fs::path& logs) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("hook.log.")) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The pipe's user part comes from the account: a relay whose environment names another user (sudo
// -E, another session) or none reaches the app all the same.
TEST(RelayPipe, FindsTheAppWhateverUsernameSays) {
  for (const std::optional<std::string>& username : {std::optional<std::string>("alice"), std::optional<std::string>(""),
                                                    std::optional<std::string>()}) {
    SCOPED_TRACE(username.value_or("(unset)"));
    TempDir dir;
    ScriptedServer server(dir.path(), nullptr);
    ASSERT_TRUE(server.listening()) << server.listen_error();
    std::map<std::string, std::string> env{{"LOCALAPPDATA", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
    if (username) env["USERNAME"] = *username;
    ProcessResult r = testing::run_process(MEWLARK_HOOK_BIN, {}, env, RunOptions{.stdin_text = stop_event().dump()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto requests = server.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["session_id"], "linux-1");
  }
}

// The relay reports the process that ran it, as an agent runs its hook command: through a shell
// (`sh -c` that stays, as a command line of several commands does), which the report passes
// over, to the agent itself with its start time and program.
TEST(RelayAgent, ReportsTheProcessThatRanTheHook) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  TempDir dir;
  ScriptedServer server(dir.path(), nullptr);
  ASSERT_TRUE(server.listening()) << server.listen_error();
  const std::string pid_file = (dir.path() / "agent.pid").string();
  const std::string agent =
      "import os, subprocess, sys\n"
      "open(sys.argv[2], 'w').write(str(os.getpid()))\n"
      "sys.exit(subprocess.call(['/bin/sh', '-c', '\"$0\"; exit $?', sys.argv[1]]))\n";
  const auto started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  ProcessResult r = testing::run_process("/usr/bin/python3", {"-c", agent, MEWLARK_HOOK_BIN, pid_file},
                                         {{"LOCALAPPDATA", dir.path().string()}, {"PATH", "/usr/bin:/bin"}},
                                         RunOptions{.stdin_text = stop_event().dump()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  int64_t agent_pid = 0;
  ASSERT_TRUE(std::ifstream(pid_file) >> agent_pid);
  const json& reported = requests[0]["mewlark_agent"];
  EXPECT_EQ(reported["pid"], agent_pid) << requests[0].dump();
  EXPECT_EQ(reported["program"], fs::canonical("/usr/bin/python3").string());
  ASSERT_TRUE(reported["start_ms"].is_number_integer());
  EXPECT_NEAR(static_cast<double>(reported["start_ms"].get<int64_t>()), static_cast<double>(started_ms), 2500.0);
  EXPECT_EQ(requests[0]["mewlark_pid_chain"][2], agent_pid) << "the relay, the shell, then the agent";
}

// An agent that is itself a shell script, in a real terminal: the relay reports the script, never
// the shell leading the terminal's session nor the program holding the terminal (this test, here,
// in the emulator's place). With nothing below the session's shell, no agent is reported at all.
TEST(RelayAgent, AShellScriptAgentIsTheAgentAndTheTerminalNeverIs) {
  struct Case {
    const char* name;
    const char* session;  // what the terminal runs: $AGENT is the script, $RELAY the relay
    bool agent_reported;
  };
  const Case cases[] = {
      {"script run by a shell without job control", "\"$AGENT\"; exit $?", true},
      {"script as a job of its own", "set -m; \"$AGENT\"; exit $?", true},
      {"relay run by the session's shell itself", "\"$RELAY\"; exit $?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedServer server(dir.path(), nullptr);
    ASSERT_TRUE(server.listening()) << server.listen_error();
    const fs::path script = dir.path() / "my-agent";
    const fs::path pid_file = dir.path() / "agent.pid";
    // The agent's own hook shell stays between it and the relay, as a command line of several
    // commands keeps it.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\n/bin/sh -c '\"$RELAY\"; exit $?'\n";
    fs::permissions(script, fs::perms::owner_all);
    ProcessResult r = testing::run_process(
        "/bin/bash", {"-c", c.session},
        {{"LOCALAPPDATA", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"AGENT", script.string()},
         {"RELAY", MEWLARK_HOOK_BIN}},
        RunOptions{.stdin_text = stop_event().dump(), .pty = true});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto requests = server.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    const json& m = requests[0];
    const auto tester = static_cast<uint32_t>(::getpid());
    for (const auto& pid : m["mewlark_pid_chain"]) {
      if (pid.get<uint32_t>() != tester) continue;
      EXPECT_TRUE(!m.contains("mewlark_agent") || m["mewlark_agent"]["pid"] != tester) << m.dump();
    }
    if (!c.agent_reported) {
      EXPECT_FALSE(m.contains("mewlark_agent")) << m.dump();
      continue;
    }
    int64_t agent_pid = 0;
    ASSERT_TRUE(std::ifstream(pid_file) >> agent_pid);
    ASSERT_TRUE(m.contains("mewlark_agent")) << m.dump();
    EXPECT_EQ(m["mewlark_agent"]["pid"], agent_pid) << m.dump();
  }
}

// A terminal that takes no output (stopped with Ctrl+S, or nobody reads it) holds neither the
// mirror nor the title: the blocking request reaches the app and its answer comes back at once.
TEST(RelayTerminal, ATerminalThatTakesNoOutputDoesNotHoldTheRelay) {
  TempDir dir;
  ScriptedServer server(dir.path(), allow);
  const json bash = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"session_id", "stalled-1"},
                     {"tool_input", {{"command", "make test"}}}};
  ProcessResult r = testing::run_relay(dir, {}, bash, {{"MEWLARK_HOOK_LOG", "debug"}},
                                       RunOptions{.pty = true, .pty_stalled = true, .limit = 8s});
  EXPECT_EQ(r.exit_code, 0) << "killed after " << r.elapsed.count() << " ms: " << r.err;
  EXPECT_LT(r.elapsed, 2s);
  const auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // The one write the terminal took (none) is what the mirror reports; it did not write twice.
  const json& diag = requests[0]["mewlark_console_mirror_diag"];
  EXPECT_EQ(diag["path"], "std CONOUT$") << diag;
  EXPECT_EQ(diag["write_file_ok"], false) << diag;
  EXPECT_EQ(diag["write_console_expected"], 0) << diag;
}

// Every hook of every agent reads the nonce file and writes the day's log: nothing put in their
// place (a FIFO no one writes or reads, a link to /dev/zero, a sparse terabyte, a folder) holds the
// relay. A nonce file refused is no nonce (the relay falls back and says why); a log file refused
// leaves the request going to the app unlogged.
TEST(RelayDataFolder, NothingPutInPlaceOfOurFilesHoldsTheRelay) {
  using Place = mewlark::testing::OddFile;
  const Place fifo = mewlark::testing::make_fifo, zero = mewlark::testing::make_zero_link,
              sparse = mewlark::testing::make_sparse_terabyte, folder = mewlark::testing::make_folder;
  struct Case {
    const char* what;
    Place put;
    const char* refusal;
  };
  for (const auto& [what, put, refusal] :
       {Case{"FIFO", fifo, "not a regular file"}, Case{"link to /dev/zero", zero, "Too many levels of symbolic links"},
        Case{"sparse terabyte", sparse, "larger than the 4096 byte limit (1099511627776 bytes)"},
        Case{"folder", folder, "not a regular file"}}) {
    SCOPED_TRACE(what);
    {
      TempDir dir;
      ScriptedServer server(dir.path(), nullptr);
      ASSERT_TRUE(server.listening()) << server.listen_error();
      const fs::path nonce = dir.path() / "Mewlark" / "runtime" / "session.nonce";
      fs::remove(nonce);
      put(nonce);
      ProcessResult r = testing::run_relay(dir, {}, stop_event(), {}, RunOptions{.limit = 10s});
      EXPECT_EQ(r.exit_code, 0) << "killed after " << r.elapsed.count() << " ms: " << r.err;
      EXPECT_LT(r.elapsed, 5s);
      EXPECT_TRUE(server.requests().empty());
      const auto logs = hook_logs(dir.path() / "Mewlark" / "logs");
      ASSERT_EQ(logs.size(), 1u) << r.err;
      const std::string text = read_file(logs[0]).value_or("");
      EXPECT_NE(text.find("own file refused path=" + nonce.string() + " error=" + refusal), std::string::npos) << text;
      EXPECT_NE(text.find("nonce file missing"), std::string::npos) << text;
    }
    {
      TempDir dir;
      ScriptedServer server(dir.path(), nullptr);
      ASSERT_TRUE(server.listening()) << server.listen_error();
      const fs::path logs = dir.path() / "Mewlark" / "logs";
      fs::create_directories(logs);
      const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
      // Both days, should the clock pass midnight while the relay runs.
      for (const auto day : {today, today + std::chrono::days(1)}) {
        const std::chrono::year_month_day date(day);
        put(logs / fmt::format("hook.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())));
      }
      ProcessResult r = testing::run_relay(dir, {}, stop_event(), {}, RunOptions{.limit = 10s});
      EXPECT_EQ(r.exit_code, 0) << "killed after " << r.elapsed.count() << " ms: " << r.err;
      EXPECT_LT(r.elapsed, 5s);
      EXPECT_EQ(server.requests(1).size(), 1u);
    }
  }
}

// What such a terminal could not take is not lost: the title stamp, which replaces an earlier
// session's, follows once the terminal takes output again, long after the relay has ended.
TEST(RelayTerminal, TheTitleFollowsOnceAStalledTerminalTakesOutputAgain) {
  TempDir dir;
  ScriptedServer server(dir.path(), nullptr);
  ProcessResult r = testing::run_relay(dir, {}, stop_event(), {},
                                       RunOptions{.pty = true, .pty_stalled = true, .keep_pty = true, .limit = 8s});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.elapsed, 2s);
  ASSERT_GE(r.pty_master, 0);
  const auto requests = server.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  ::tcflow(r.pty_slave, TCOON);
  const std::string stamp = "\x1b]0;[mk-linux-1]\x07";
  std::string shown;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shown.find(stamp) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{r.pty_master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(r.pty_master, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<size_t>(n));
  }
  ::close(r.pty_master);
  ::close(r.pty_slave);
  std::string log;
  for (const auto& file : hook_logs(dir.path() / "Mewlark" / "logs")) log += read_file(file).value_or("");
  EXPECT_NE(shown.find(stamp), std::string::npos)
      << shown.size() << " bytes within 10 s of the terminal taking output again, without the title; the relay's log:\n"
      << log << r.err << "\nthe request: " << requests[0].dump();
}

// A terminal whose output stays stopped while its agent runs hook after hook: one process at most
// waits to finish its titles, whatever the number of relays; once the terminal takes output again
// the newest title is the last it shows, and that process ends.
TEST(RelayTerminal, ManyHooksOnAStoppedTerminalLeaveOneProcessWaitingForIt) {
  TempDir dir;
  ScriptedServer server(dir.path(), nullptr);
  ASSERT_TRUE(server.listening()) << server.listen_error();
  int master = -1, slave = -1;
  ASSERT_TRUE(testing::open_raw_pty(master, slave));
  ::tcflow(slave, TCOOFF);  // Ctrl+S
  // The relays' processes still running: this test's own, known by their data folder.
  const std::string hook = fs::canonical(MEWLARK_HOOK_BIN).string();
  const std::string own_folder = "LOCALAPPDATA=" + dir.path().string();
  const auto holders = [&] {
    std::vector<pid_t> out;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(proc.path() / "exe", ec) != hook) continue;
      const std::string environ = read_file(proc.path() / "environ").value_or("");
      for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
        if (environ.compare(at, environ.find('\0', at) - at, own_folder) == 0) out.push_back(std::stoi(name));
        if (environ.find('\0', at) == std::string::npos) break;
      }
    }
    return out;
  };
  constexpr int kHooks = 40;
  for (int i = 0; i < kHooks; ++i) {
    const json event = {{"hook_event_name", "Stop"}, {"session_id", "s" + std::to_string(i)}};
    ProcessResult r = testing::run_relay(dir, {}, event, {},
                                         RunOptions{.limit = 8s, .in_child = [slave] { ::ioctl(slave, TIOCSCTTY, 0); }});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(holders().size(), 1u) << "processes waiting for the stopped terminal";
  ASSERT_EQ(server.requests(kHooks).size(), static_cast<size_t>(kHooks));

  ::tcflow(slave, TCOON);  // Ctrl+Q
  const std::string newest = "\x1b]0;[mk-s" + std::to_string(kHooks - 1) + "]\x07";
  std::string shown;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shown.find(newest) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<size_t>(n));
  }
  const size_t at = shown.find(newest);
  ASSERT_NE(at, std::string::npos) << "the newest title never came: " << json(shown).dump();
  EXPECT_EQ(shown.find("\x1b]0;", at + newest.size()), std::string::npos) << "an older title came after the newest";
  for (const auto end = std::chrono::steady_clock::now() + 10s; !holders().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(holders().empty()) << "the waiting process stayed";
  ::close(master);
  ::close(slave);
}

// Switches the child to the unprivileged account before it runs the relay.
void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
}

// Without HOME (and with an account whose home does not exist) the relay never falls back to the
// shared /tmp, where another user could have made the folder first: it logs into the session's
// private runtime folder, or nowhere.
TEST(RelayFolders, WithoutHomeNothingGoesToTheSharedTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as another account";
  const fs::path shared = "/tmp/Mewlark";
  std::error_code ec;
  struct stat st{};
  if (::lstat(shared.c_str(), &st) == 0 && st.st_uid == kNobody) fs::remove_all(shared, ec);
  if (::lstat(shared.c_str(), &st) == 0) GTEST_SKIP() << shared << " exists and is not this test's to remove";

  TempDir dir;
  const fs::path runtime = dir.path() / "run-user";
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const bool with_runtime : {true, false}) {
    SCOPED_TRACE(with_runtime ? "XDG_RUNTIME_DIR set" : "nothing set");
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
    if (with_runtime) env["XDG_RUNTIME_DIR"] = runtime.string();
    ProcessResult r = testing::run_process(MEWLARK_HOOK_BIN, {}, env,
                                           RunOptions{.stdin_text = stop_event().dump(), .in_child = become_nobody});
    ASSERT_NE(r.exit_code, 125) << "could not become nobody";
    EXPECT_NE(r.exit_code, 128 + SIGKILL) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared))) << "the relay made " << shared;
    const auto logs = hook_logs(runtime / "Mewlark" / "logs");
    if (with_runtime) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(read_file(logs[0]).value_or("").find("nonce file missing"), std::string::npos);
    }
  }
  fs::remove_all(shared, ec);
}

// A working folder whose name holds a line break and an escape sequence stays inside its record:
// no forged record in the log, nothing for a terminal that shows it to obey.
TEST(RelayLog, AWorkingFolderCannotForgeARecord) {
  TempDir dir;
  const std::string forged = "2026-01-01T00:00:00.000000Z  INFO mewlark_hook: fire-and-forget send OK";
  const fs::path cwd = dir.path() / ("x\n" + forged + "\x1b[2K");
  fs::create_directories(cwd);
  ProcessResult r = testing::run_relay(dir, {}, stop_event(), {}, RunOptions{.cwd = cwd});
  const auto logs = hook_logs(dir.path() / "Mewlark" / "logs");
  ASSERT_EQ(logs.size(), 1u) << r.err;
  const std::string text = read_file(logs[0]).value_or("");
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  const std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) mewlark_hook: .*)");
  size_t lines = 0;
  for (std::string_view view : lines_of(text)) {
    ++lines;
    const std::string line(view);
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    EXPECT_FALSE(line.starts_with("2026-01-01")) << line;
  }
  EXPECT_GE(lines, 2u);
  EXPECT_NE(text.find("cwd=" + dir.path().string() + "/x\\n" + forged + "\\u{1b}[2K"), std::string::npos) << text;
}

// A data folder named by the environment that belongs to another user is not written to: the
// relay falls back as if the variable were unset, and its own log says why.
TEST(RelayLog, NeverWritesIntoAnotherUsersDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  ::chmod(theirs.c_str(), 0777);
  ProcessResult r = testing::run_relay(dir, {}, stop_event(), {{"LOCALAPPDATA", theirs.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(theirs));
  const auto logs = hook_logs(dir.path() / ".local" / "share" / "Mewlark" / "logs");  // HOME is the folder
  ASSERT_EQ(logs.size(), 1u) << r.err;
  const std::string text = read_file(logs[0]).value_or("");
  EXPECT_NE(text.find("data folder from the environment not used variable=\"LOCALAPPDATA\" value=" +
                      log::quote(theirs.string()) + " reason=\"it belongs to another user (uid 65534)\""),
            std::string::npos)
      << text;
}

// The relay that starts a day's file removes the oldest days beyond the newest seven.
TEST(RelayLog, KeepsABoundedNumberOfDays) {
  TempDir dir;
  const fs::path logs = dir.path() / "Mewlark" / "logs";
  fs::create_directories(logs);
  for (int day = 1; day <= 12; ++day) std::ofstream(logs / fmt::format("hook.log.2020-01-{:02}", day)) << "old\n";
  std::ofstream(logs / "mewlark.log.2020-01-01") << "the app's\n";
  ProcessResult r = testing::run_relay(dir, {}, stop_event(), {});
  const auto left = hook_logs(logs);
  ASSERT_EQ(left.size(), log::kDailyLogKeepDays) << r.err;
  EXPECT_EQ(left.front().filename(), "hook.log.2020-01-07");
  EXPECT_TRUE(fs::exists(logs / "mewlark.log.2020-01-01"));
}

// Runs `body` in a child process with a /tmp of its own (a fresh tmpfs in a private mount
// namespace), so that what it plants there touches no other test. The relay it runs is a copy
// made inside that /tmp: the build tree may itself lie under /tmp, hidden by the new mount. The
// body's text is the outcome: empty when all went well.
std::string with_private_tmp(const std::function<std::string(const fs::path& hook)>& body) {
  const auto hook_bytes = read_file(MEWLARK_HOOK_BIN);
  if (!hook_bytes) return "cannot read " MEWLARK_HOOK_BIN;
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string outcome;
    const fs::path hook = "/tmp/mewlark-hook-under-test";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      outcome = "skip: no private mount namespace (" + os_error_text(errno) + ")";
    else if (!write_file_atomic(hook, *hook_bytes) || ::chmod(hook.c_str(), 0755) != 0)
      outcome = "could not copy the relay into the private /tmp";
    else
      outcome = body(hook);
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char chunk[512];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) outcome.append(chunk, static_cast<size_t>(n));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return outcome;
}

// When the data folder's path is too long for a socket address, another user's folder named
// /tmp/mewlark-<uid> must not block the pipe: the app listens in the session's runtime folder, or
// in a fresh private folder, and the relay, whose environment may not name that folder, finds it
// through the note beside the nonce file.
TEST(RelaySocketFolder, AnotherUsersTmpFolderDoesNotBlockThePipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp and a folder of another user";
  for (const bool session_runtime : {true, false}) {
    SCOPED_TRACE(session_runtime ? "XDG_RUNTIME_DIR" : "fresh /tmp folder");
    const std::string outcome = with_private_tmp([session_runtime](const fs::path& hook) -> std::string {
      const fs::path squatted = fmt::format("/tmp/mewlark-{}", ::geteuid());
      if (::mkdir(squatted.c_str(), 0777) != 0 || ::chown(squatted.c_str(), kNobody, kNobody) != 0)
        return "could not plant " + squatted.string();
      TempDir dir;
      const fs::path data = dir.path() / std::string(110, 'd');
      std::map<std::string, std::string> app_env;
      const fs::path runtime = dir.path() / "run";
      if (session_runtime) {
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        app_env["XDG_RUNTIME_DIR"] = runtime.string();
      }
      ScriptedServer server(data, nullptr, true, app_env);
      if (!server.listening()) return "the app could not listen: " + server.listen_error();
      ProcessResult r = testing::run_process(
          hook.string(), {}, {{"LOCALAPPDATA", data.string()}, {"PATH", "/usr/bin:/bin"}},
          RunOptions{.stdin_text = stop_event().dump()});
      const auto requests = server.requests(1);
      if (requests.size() != 1) return "the event did not arrive: " + r.err;
      const std::string noted = read_file(data / "Mewlark" / "runtime" / "session.pipe-folder").value_or("");
      if (session_runtime && noted != (runtime / "mewlark").string() + "\n") return "noted " + noted;
      if (!session_runtime && !noted.starts_with(squatted.string() + "-")) return "noted " + noted;
      for (const auto& entry : fs::directory_iterator(squatted)) return "wrote into " + entry.path().string();
      return "";
    });
    if (outcome.starts_with("skip:")) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "");
  }
}

}  // namespace
}  // namespace mewlark::hooks
