// The real mewlark-app ended by a termination signal, as a desktop session or a service manager
// ends it: a real mewlark-hook waiting for the user's decision on a Claude Code PreToolUse gets
// "no decision" at once, the socket and the nonce file of the launch are removed and the app
// exits 0. The page's quit_app ends it the same way but leaves the nonce file. Losing the X
// server (the session ended, the server crashed) ends it the same way too, with exit code 1,
// instead of aborting. The same runs check that start-up removes a socket file an earlier run
// left behind and that the pipe is bound before set-up says it is complete.
//
// Run through scripts/with-desktop.sh with MEWLARK_APP_BIN, MEWLARK_APP_DRIVEN (the app with a
// line driver, which can call the page's commands) and MEWLARK_HOOK_BIN set.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "private_xvfb.h"
#include "mewlark/base/account.h"
#include "mewlark/base/pipe_name.h"

namespace {

// The start of this account's socket names: the pipe's user part comes from the account.
std::string socket_prefix() { return "mewlark-" + mewlark::pipe_user_part(mewlark::account_name()) + "-"; }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mewlark::host::testing::eventually;
using mewlark::host::testing::file_text;
using mewlark::host::testing::FileChild;
using mewlark::host::testing::logs_of;
using mewlark::host::testing::user_folders_env;
using mewlark::testing::PrivateXvfb;

struct ExitCase {
  const char* name;
  int signal;  // 0: the page's quit_app; -1: the app's X server is killed
};
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

// A socket file nobody listens on any more, as a killed launch leaves it.
void leave_dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

class AppExit : public ::testing::TestWithParam<ExitCase> {
 protected:
  void SetUp() override {
    if (GetParam().signal == -1) {
      if (!PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
      display_ = std::make_unique<PrivateXvfb>();
      ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    }
    const char* app = std::getenv(GetParam().signal ? "MEWLARK_APP_BIN" : "MEWLARK_APP_DRIVEN");
    const char* hook = std::getenv("MEWLARK_HOOK_BIN");
    if (!std::getenv("DISPLAY") || !app || !hook) GTEST_SKIP() << "no display, or the programs are not named";
    app_bin_ = app;
    hook_bin_ = hook;
    root_ = fs::temp_directory_path() / ("mewlark-exit-e2e-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(logs_dir());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    // DEBUG records say when the request waits for the user.
    std::ofstream(logs_dir() / "debug_mode.flag").put('\n');
    // The driver's input: a pipe this test writes to once the relay waits.
    ASSERT_EQ(::mkfifo((root_ / "driver").c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ec);
  }

  fs::path lad() const { return root_ / "lad"; }
  fs::path logs_dir() const { return lad() / "Mewlark" / "logs"; }
  fs::path runtime_dir() const { return lad() / "Mewlark" / "runtime"; }
  fs::path nonce_file() const { return runtime_dir() / "session.nonce"; }

  FileChild::EnvChanges user_env() const {
    FileChild::EnvChanges env = user_folders_env(root_);
    env["SPDLOG_LEVEL"] = std::nullopt;
    if (display_) env["DISPLAY"] = display_->display();
    return env;
  }

  std::string app_bin_, hook_bin_;
  fs::path root_;
  std::unique_ptr<PrivateXvfb> display_;
};

TEST_P(AppExit, AnswersTheWaitingRelayAndRemovesTheLaunchFiles) {
  const ExitCase& c = GetParam();
  const fs::path stale = runtime_dir() / (socket_prefix() + "00000000000040aa.sock");
  leave_dead_socket(stale);

  // Held open for writing from before the start, so that the app's end opens at once and its
  // driver reads no end of input.
  const int driver = ::open((root_ / "driver").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(driver, 0);
  struct CloseDriver {
    int fd;
    ~CloseDriver() { ::close(fd); }
  } close_driver{driver};
  FileChild app(app_bin_, {}, user_env(), root_ / "driver", root_ / "app.out", root_ / "app.err");
  ASSERT_TRUE(app.started());
  std::string nonce;
  ASSERT_TRUE(eventually([&] {
    nonce = file_text(nonce_file());
    return nonce.size() == 16 && fs::exists(runtime_dir() / (socket_prefix() + nonce + ".sock"));
  }, 60s)) << "the app did not start serving its pipe: " << file_text(root_ / "app.err");
  const fs::path socket = runtime_dir() / (socket_prefix() + nonce + ".sock");
  // Start-up cleared what the earlier run left.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_TRUE(eventually([&] { return logs_of(logs_dir()).find("removed stale pipe socket path=" + stale.string()) != std::string::npos; }));

  // A Claude Code PreToolUse for Bash: the relay waits for the decision in the bar.
  const nlohmann::json payload = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"},
                                  {"session_id", "exit-e2e"},        {"cwd", "/tmp"},
                                  {"tool_input", {{"command", "make deploy"}}}};
  std::ofstream(root_ / "payload.json") << payload.dump();
  FileChild::EnvChanges relay_env = user_env();
  relay_env["MEWLARK_HOOK_DEBUG"] = "1";  // the relay's records, DEBUG included, on its standard error
  relay_env["MEWLARK_HOOK_LOG"] = "debug";
  relay_env["PATH"] = "/usr/bin:/bin";
  FileChild relay(hook_bin_, {}, relay_env, root_ / "payload.json", root_ / "relay.out", root_ / "relay.err");
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(eventually([&] {
    return file_text(root_ / "app.err").find("permission request waiting for the user") != std::string::npos;
  })) << "the request is not waiting in the app: " << file_text(root_ / "relay.err");
  EXPECT_FALSE(relay.exit_code()) << "the relay did not wait for a decision";
  // The pipe serves before the rest of the set-up is done (on a loaded machine a request can wait
  // in the app before it); the end is judged once the set-up has been recorded.
  ASSERT_TRUE(eventually([&] {
    return file_text(root_ / "app.err").find("application set-up complete") != std::string::npos;
  })) << file_text(root_ / "app.err");

  if (c.signal == -1) {
    display_->kill_now();
  } else if (c.signal) {
    ASSERT_EQ(::kill(app.pid(), c.signal), 0);
  } else {
    ASSERT_TRUE(eventually([&] { return file_text(root_ / "app.out").find("ready") != std::string::npos; }));
    const std::string line = "invoke main quit_app {}\n";
    ASSERT_EQ(::write(driver, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The relay is answered instead of waiting out its ten minutes: exit 99 ("no decision"),
  // nothing on standard output, and a reply read rather than a closed connection.
  const auto relay_code = relay.wait(20s);
  ASSERT_TRUE(relay_code) << "the relay still waits after " << c.name;
  EXPECT_EQ(*relay_code, 99) << file_text(root_ / "relay.err");
  EXPECT_EQ(file_text(root_ / "relay.out"), "");
  EXPECT_EQ(file_text(root_ / "relay.err").find("server closed without responding"), std::string::npos)
      << file_text(root_ / "relay.err");

  const auto app_code = app.wait(20s);
  ASSERT_TRUE(app_code) << "the app did not end on " << c.name;
  EXPECT_EQ(*app_code, c.signal == -1 ? 1 : 0) << file_text(root_ / "app.err");
  for (const char* abort_sign : {"terminate called", "pure virtual", "XIO:"})
    EXPECT_EQ(file_text(root_ / "app.err").find(abort_sign), std::string::npos) << file_text(root_ / "app.err");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket;
  // quit_app leaves the nonce file in place (a helper started later finds no pipe behind it).
  EXPECT_EQ(fs::exists(fs::symlink_status(nonce_file())), c.signal == 0);

  const std::string logs = logs_of(logs_dir());
  if (c.signal == -1) {
    EXPECT_NE(logs.find("WARN mewlark_app_lib: display connection lost; shutting down"), std::string::npos) << logs;
  } else if (c.signal) {
    EXPECT_NE(logs.find(std::string("termination signal received; shutting down signal=\"") + c.name + "\""),
              std::string::npos) << logs;
  }
  const size_t bound = logs.find("binding pipe server"), complete = logs.find("application set-up complete");
  ASSERT_NE(complete, std::string::npos) << logs;
  EXPECT_LT(bound, complete) << logs;
  EXPECT_NE(logs.find("pending requests answered without decision permissions=1 questions=0 delivered=true"),
            std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(Ends, AppExit,
                         ::testing::Values(ExitCase{"SIGTERM", SIGTERM}, ExitCase{"SIGINT", SIGINT},
                                           ExitCase{"SIGHUP", SIGHUP}, ExitCase{"quit_app", 0},
                                           ExitCase{"display_lost", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A data folder that cannot be written (a read-only home) costs the log file, not the start: the
// app says why, with the real reason, on standard error, and goes on.
TEST(AppLogFolder, AnUnwritableDataFolderCostsOnlyTheLogFile) {
  const char* app = std::getenv("MEWLARK_APP_BIN");
  if (!std::getenv("DISPLAY") || !app) GTEST_SKIP() << "no display, or the program is not named";
  const fs::path root = fs::temp_directory_path() / ("mewlark-logfolder-e2e-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  // /sys refuses new folders: the same outcome as a read-only home, for root as for anyone.
  const fs::path data = "/sys/mewlark-e2e-" + std::to_string(::getpid());
  FileChild child(app, {}, {{"LOCALAPPDATA", data.string()}, {"HOME", (root / "home").string()},
                            {"XDG_CONFIG_HOME", (root / "home/.config").string()}, {"NO_COLOR", "1"},
                            {"SPDLOG_LEVEL", std::nullopt}},
                  "/dev/null", root / "app.out", root / "app.err");
  ASSERT_TRUE(child.started());
  const std::string expected = "WARN mewlark_app_lib: cannot write the log file; logging to standard error only error=cannot "
                               "create log folder " + (data / "Mewlark" / "logs").string() + ": Operation not permitted (os error 1)";
  EXPECT_TRUE(eventually([&] {
    const std::string err = file_text(root / "app.err");
    return err.find(expected) != std::string::npos && err.find("Mewlark v0.1 scaffold starting") != std::string::npos;
  }, 30s)) << file_text(root / "app.err");
  EXPECT_EQ(file_text(root / "app.err").find("cannot open log file"), std::string::npos);
  if (!child.exit_code()) ::kill(child.pid(), SIGTERM);
  child.wait(20s);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
