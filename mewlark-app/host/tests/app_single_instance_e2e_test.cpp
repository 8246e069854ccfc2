// One application per user, checked with the real programs under Xvfb: a second start while the
// app runs with its bar hidden exits 0 at once, leaves the nonce file alone and brings the first
// one's bar up, and the real relay still reaches the first. Two starts at the same moment leave
// one running. A start without a usable lock refuses to run, and a hostile config.toml does not
// stop a start.
//
// Run through scripts/with-desktop.sh with MEWLARK_APP_BIN, MEWLARK_APP_DRIVEN (the app with a
// line driver, whose tray menu the test can use) and MEWLARK_HOOK_BIN set.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "mewlark/base/account.h"
#include "mewlark/base/pipe_name.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x11_probe.h"

namespace {

// The start of this account's socket names: the pipe's user part comes from the account.
std::string socket_prefix() { return "mewlark-" + mewlark::pipe_user_part(mewlark::account_name()) + "-"; }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mewlark::host::testing::eventually;
using mewlark::host::testing::file_text;
using mewlark::host::testing::FileChild;
using mewlark::host::testing::user_folders_env;

// The top-level windows of a process as the window manager lists them, and their map state.
class X11Windows : public mewlark::testing::X11Probe {
 public:
  // The mapped windows of `pid` without a title (the bar has none; the settings window has one).
  std::vector<Window> untitled_mapped_windows_of(pid_t pid) {
    std::vector<Window> out;
    for (Window w : client_windows_of(pid)) {
      if (is_mapped(w) && title(w).empty()) out.push_back(w);
    }
    return out;
  }
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* app = std::getenv("MEWLARK_APP_BIN");
    const char* driven = std::getenv("MEWLARK_APP_DRIVEN");
    const char* hook = std::getenv("MEWLARK_HOOK_BIN");
    if (!std::getenv("DISPLAY") || !app || !driven || !hook) GTEST_SKIP() << "no display, or the programs are not named";
    app_bin_ = app;
    driven_bin_ = driven;
    hook_bin_ = hook;
    // Short: the pipe's socket lives under it and must fit a socket address.
    static int runs = 0;
    root_ = fs::temp_directory_path() / ("mk-one-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(lad() / "Mewlark" / "logs");
    ASSERT_EQ(::mkfifo((root_ / "driver").c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ec);
  }

  fs::path lad() const { return root_ / "lad"; }
  fs::path runtime_dir() const { return lad() / "Mewlark" / "runtime"; }
  fs::path nonce_file() const { return runtime_dir() / "session.nonce"; }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(lad() / "Mewlark" / "logs", ec)) {
      if (entry.path().filename().string().starts_with("mewlark.log")) all += file_text(entry.path());
    }
    return all;
  }
  std::vector<fs::path> sockets() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_dir(), ec)) {
      if (entry.path().extension() == ".sock") out.push_back(entry.path());
    }
    return out;
  }
  // The nonce once the pipe it names is served.
  std::optional<std::string> served_nonce() const {
    const std::string nonce = file_text(nonce_file());
    if (nonce.size() != 16 || !fs::exists(runtime_dir() / (socket_prefix() + nonce + ".sock"))) return std::nullopt;
    return nonce;
  }

  FileChild::EnvChanges user_env() const {
    FileChild::EnvChanges env = user_folders_env(root_);
    env["SPDLOG_LEVEL"] = std::nullopt;
    return env;
  }

  std::string app_bin_, driven_bin_, hook_bin_;
  fs::path root_;
};

TEST_F(SingleInstance, SecondStartShowsTheHiddenBarOfTheFirstAndLeaves) {
  X11Windows x11;
  ASSERT_TRUE(x11.ok());
  // Held open for writing from before the start, so that the app's driver reads no end of input.
  const int driver = ::open((root_ / "driver").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(driver, 0);
  struct CloseDriver {
    int fd;
    ~CloseDriver() { ::close(fd); }
  } close_driver{driver};
  auto send = [driver](const std::string& line) {
    const std::string text = line + "\n";
    return ::write(driver, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };

  FileChild first(driven_bin_, {}, user_env(), root_ / "driver", root_ / "first.out", root_ / "first.err");
  ASSERT_TRUE(first.started());
  std::optional<std::string> nonce;
  ASSERT_TRUE(eventually([&] {
    nonce = served_nonce();
    return nonce && file_text(root_ / "first.out").find("ready") != std::string::npos;
  }, 60s)) << "the app did not start serving its pipe: " << file_text(root_ / "first.err");
  Window bar = 0;
  ASSERT_TRUE(eventually([&] {
    auto windows = x11.untitled_mapped_windows_of(first.pid());
    if (!windows.empty()) bar = windows[0];
    return bar != 0;
  })) << "no bar window of the first app";

  // The user hides the bar from the tray.
  ASSERT_TRUE(send("tray Hide"));
  ASSERT_TRUE(eventually([&] { return !x11.is_mapped(bar); })) << "the bar did not hide";

  FileChild second(app_bin_, {}, user_env(), "/dev/null", root_ / "second.out", root_ / "second.err");
  ASSERT_TRUE(second.started());
  const auto second_code = second.wait(20s);
  ASSERT_TRUE(second_code) << "the second start is still running";
  EXPECT_EQ(*second_code, 0) << file_text(root_ / "second.err");

  // The first keeps its launch: same nonce, its pipe the only one, and its bar up again.
  EXPECT_EQ(file_text(nonce_file()), *nonce);
  EXPECT_EQ(sockets(), std::vector<fs::path>{runtime_dir() / (socket_prefix() + *nonce + ".sock")});
  EXPECT_TRUE(eventually([&] { return x11.is_mapped(bar); })) << "the first app's bar was not brought up";
  EXPECT_FALSE(first.exit_code()) << "the first app ended";
  const std::string log = logs();
  EXPECT_NE(log.find("Mewlark is already running; brought its bar up and exiting"), std::string::npos) << log;
  EXPECT_NE(log.find("another start of the application asked for the bar; showing it"), std::string::npos) << log;

  // A real relay still reaches the first: its session shows in the first app's list.
  const nlohmann::json payload = {{"hook_event_name", "UserPromptSubmit"},
                                  {"session_id", "single-instance-e2e"},
                                  {"cwd", "/tmp"},
                                  {"prompt", "hello"}};
  std::ofstream(root_ / "payload.json") << payload.dump();
  FileChild::EnvChanges relay_env = user_env();
  relay_env["PATH"] = "/usr/bin:/bin";
  FileChild relay(hook_bin_, {}, relay_env, root_ / "payload.json", root_ / "relay.out", root_ / "relay.err");
  ASSERT_TRUE(relay.started());
  EXPECT_EQ(relay.wait(20s), std::optional<int>(0)) << file_text(root_ / "relay.err");
  EXPECT_TRUE(eventually([&] {
    if (!send("invoke main list_sessions {}")) return false;
    std::this_thread::sleep_for(200ms);
    return file_text(root_ / "first.out").find("single-instance-e2e") != std::string::npos;
  })) << file_text(root_ / "first.out");
}

// Two starts at the same moment, before either serves its pipe: one runs, the other leaves with
// exit 0 once it has reached the first, and the nonce names the one that runs.
TEST_F(SingleInstance, TwoStartsAtOnceLeaveOneRunning) {
  FileChild a(app_bin_, {}, user_env(), "/dev/null", root_ / "a.out", root_ / "a.err");
  FileChild b(app_bin_, {}, user_env(), "/dev/null", root_ / "b.out", root_ / "b.err");
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(eventually([&] { return a.exit_code() || b.exit_code(); }, 60s))
      << "neither start left: " << file_text(root_ / "a.err") << file_text(root_ / "b.err");
  FileChild& left = a.exit_code() ? a : b;
  FileChild& running = a.exit_code() ? b : a;
  EXPECT_EQ(left.exit_code(), std::optional<int>(0)) << file_text(root_ / "a.err") << file_text(root_ / "b.err");
  std::optional<std::string> nonce;
  ASSERT_TRUE(eventually([&] { return (nonce = served_nonce()).has_value(); }, 30s));
  std::this_thread::sleep_for(1s);  // a second launch would rewrite the nonce in this time
  EXPECT_EQ(served_nonce(), nonce);
  EXPECT_EQ(sockets().size(), 1u);
  EXPECT_FALSE(running.exit_code()) << "the running app ended";
}

// Without a usable single-instance lock (here a folder stands where the lock file goes) no start
// can tell whether another one runs, so it refuses to start and says why, before it writes a
// nonce or serves a pipe that would take the hooks of one already running.
TEST_F(SingleInstance, WithoutTheLockTheAppDoesNotStartAndSaysWhy) {
  const fs::path lock = runtime_dir() / "app.lock";
  fs::create_directories(lock);
  FileChild app(app_bin_, {}, user_env(), "/dev/null", root_ / "app.out", root_ / "app.err");
  ASSERT_TRUE(app.started());
  const auto code = app.wait(30s);
  ASSERT_TRUE(code) << "the app started without its lock";
  EXPECT_EQ(*code, 1);
  const std::string err = file_text(root_ / "app.err");
  EXPECT_NE(err.find("mewlark-app: not starting: cannot lock " + lock.string() + ": Is a directory (os error 21)."),
            std::string::npos)
      << err;
  EXPECT_NE(logs().find("cannot take the single-instance lock; not starting"), std::string::npos) << logs();
  EXPECT_FALSE(fs::exists(nonce_file()));
  EXPECT_TRUE(sockets().empty());
}

// Nothing the user's files hold may stop the start: a config.toml whose byte-order mark stands
// before a table header 100,000 levels deep (a valid TOML file) is read by the Codex health check
// at every start; the app still serves its pipe, keeps running and leaves the file alone.
TEST_F(SingleInstance, ADeeplyNestedCodexConfigDoesNotStopTheStart) {
  const fs::path config = root_ / "home" / ".codex" / "config.toml";
  fs::create_directories(config.parent_path());
  std::string text = "\xEF\xBB\xBF[";
  for (int i = 0; i < 99'999; ++i) text += "a.";
  text += "a]\n";
  std::ofstream(config, std::ios::binary) << text;
  FileChild app(app_bin_, {}, user_env(), "/dev/null", root_ / "app.out", root_ / "app.err");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(eventually([&] { return served_nonce().has_value() || app.exit_code().has_value(); }, 60s));
  EXPECT_TRUE(served_nonce()) << "the app did not serve its pipe: " << file_text(root_ / "app.err");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(app.exit_code()) << "the app ended: " << file_text(root_ / "app.err");
  EXPECT_EQ(file_text(config), text);
}

}  // namespace
