// The real application (with its line driver) and the real relay while the bar's web process is
// stopped, killed again and again, or killed as it starts, and while the application itself
// crashes: a silent page is ended and loaded again, a waiting request is never left waiting in
// silence, the application lives on in its own process, and the bar is back within seconds once
// the killing stops, with the tray's icon saying it was down.
//
// Run through scripts/with-desktop.sh with MEWLARK_APP_DRIVEN and MEWLARK_HOOK_BIN set. Times
// are printed for the eye; the checks use generous limits for what must come and exact checks for
// what must never happen.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using mewlark::host::testing::eventually;
using mewlark::host::testing::file_text;
using mewlark::host::testing::FileChild;
using mewlark::host::testing::logs_of;
using mewlark::host::testing::user_folders_env;
using mewlark::host::testing::web_processes_of;

constexpr std::string_view kIconUp = "mewlark-tray-cat-v8";
constexpr std::string_view kIconDown = "mewlark-tray-cat-v8-down";

long ms_since(Clock::time_point from) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One run of the application with its own folders, driven through a FIFO on its standard input;
// its answers are read from the file its standard output goes to.
class App {
 public:
  explicit App(std::string name) {
    // A folder of its own: runs in other process namespaces have the same pids.
    std::string folder = (fs::temp_directory_path() / ("mewlark-page-watch-" + name + "-XXXXXX")).string();
    if (::mkdtemp(folder.data())) root_ = folder;
    fs::create_directories(root_ / "home");
    fs::create_directories(logs_dir());
    // DEBUG records say when a request waits for the user.
    std::ofstream(logs_dir() / "debug_mode.flag").put('\n');
    if (::mkfifo((root_ / "driver").c_str(), 0600) == 0) driver_ = ::open((root_ / "driver").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~App() {
    if (app_ && !app_->exit_code()) ::kill(app_->pid(), SIGKILL);
    app_.reset();
    if (driver_ >= 0) ::close(driver_);
    std::error_code ec;
    if (::testing::Test::HasFailure()) {
      std::cerr << "the app's folder is kept: " << root_ << "\n";
    } else {
      fs::remove_all(root_, ec);
    }
  }

  // Starts it; true once its set-up is complete and its bar's page has loaded.
  bool start() {
    if (driver_ < 0) return false;
    app_ = std::make_unique<FileChild>(std::getenv("MEWLARK_APP_DRIVEN"), std::vector<std::string>{}, env(),
                                       root_ / "driver", root_ / "app.out", root_ / "app.err");
    return app_->started() && eventually([&] { return file_text(root_ / "app.out").starts_with("ready"); }, 60s) &&
           eventually([&] { return loaded(); }, 60s);
  }
  FileChild& process() { return *app_; }
  pid_t pid() const { return app_->pid(); }
  bool running() { return !app_->exit_code().has_value(); }
  fs::path logs_dir() const { return root_ / "lad/Mewlark/logs"; }
  std::string logs() const { return logs_of(logs_dir()); }
  std::string errors() const { return file_text(root_ / "app.err"); }
  const fs::path& root() const { return root_; }

  // One driver line; the first answer after it that `wanted` takes (answers to earlier lines that
  // came late, and the "ready" of a run that started again, are passed over).
  std::optional<std::string> ask(const std::string& line, const std::function<bool(const std::string&)>& wanted) {
    const std::string text = line + "\n";
    if (::write(driver_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    std::optional<std::string> answer;
    eventually([&] {
      const std::string out = file_text(root_ / "app.out");
      for (size_t cut; (cut = out.find('\n', read_)) != std::string::npos;) {
        std::string next = out.substr(read_, cut - read_);
        read_ = cut + 1;
        if (wanted(next)) {
          answer = std::move(next);
          return true;
        }
      }
      return false;
    }, 10s);
    return answer;
  }
  // Whether the bar's page has loaded (its web process up and serving it).
  bool loaded() {
    return ask("loaded main", [](const std::string& l) { return l == "ok true" || l == "ok false"; }) ==
           std::optional<std::string>("ok true");
  }
  // The tray's title and icon now, and every icon it showed since the last call.
  Json tray() {
    auto answer = ask("tray-state", [](const std::string& l) { return l.starts_with("ok {"); });
    Json state = answer ? Json::parse(answer->substr(3), nullptr, false) : Json();
    if (!state.is_object()) return Json::object();
    for (const auto& icon : state.value("icons", Json::array())) icons_seen_.insert(icon.get<std::string>());
    return state;
  }
  bool showed_icon(std::string_view icon) const { return icons_seen_.contains(std::string(icon)); }

  // The real relay with a Claude Code PreToolUse for Bash, as the agent runs it.
  std::unique_ptr<FileChild> start_relay(const std::string& name) {
    const Json payload = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"},
                          {"session_id", "page-watch-" + name}, {"cwd", "/tmp"},
                          {"tool_input", {{"command", "make " + name}}}};
    std::ofstream(root_ / (name + ".json")) << payload.dump();
    FileChild::EnvChanges relay_env = env();
    relay_env["PATH"] = "/usr/bin:/bin";
    return std::make_unique<FileChild>(std::getenv("MEWLARK_HOOK_BIN"), std::vector<std::string>{}, relay_env,
                                       root_ / (name + ".json"), root_ / (name + ".out"), root_ / (name + ".err"));
  }
  // Whether `count` requests in all have come to wait for the user in the app (its standard
  // error carries its log, through every run of its process).
  bool requests_waited(size_t count) {
    return eventually([&] { return count_of(errors(), "permission request waiting for the user") >= count; }, 30s);
  }

 private:
  FileChild::EnvChanges env() const {
    FileChild::EnvChanges e = user_folders_env(root_);
    e["SPDLOG_LEVEL"] = std::nullopt;
    return e;
  }

  fs::path root_;
  int driver_ = -1;
  std::unique_ptr<FileChild> app_;
  size_t read_ = 0;
  std::set<std::string> icons_seen_;
};

class PageWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("MEWLARK_APP_DRIVEN") || !std::getenv("MEWLARK_HOOK_BIN"))
      GTEST_SKIP() << "no display, or the programs are not named";
  }
};

// The host stopped is not a silent page; the page's web process stopped is: within seconds the
// page counts as down (the log and the tray's icon say so), its web process is ended and the page
// loaded again, and the request waiting for the user is answered "no decision" (the relay exits
// 99) instead of waiting out its ten minutes.
TEST_F(PageWatchTest, AStoppedPageIsEndedAndLoadedAgainAndWhatWaitedIsAnswered) {
  App app("stopped");
  ASSERT_TRUE(app.start()) << app.errors();
  EXPECT_EQ(app.tray().value("icon", ""), kIconUp);
  const std::vector<pid_t> before = web_processes_of(app.pid());
  ASSERT_FALSE(before.empty());

  // The application itself stopped for longer than a page may be silent: its late turns do not
  // count against the page.
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return app.loaded(); }));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(app.logs().find("page stopped answering"), std::string::npos) << app.logs();
  EXPECT_EQ(web_processes_of(app.pid()), before);

  auto relay = app.start_relay("stopped");
  ASSERT_TRUE(app.requests_waited(1)) << app.errors();
  const auto stopped = Clock::now();
  for (pid_t pid : before) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  const auto code = relay->wait(60s);
  ASSERT_TRUE(code) << "the relay still waits with the page stopped";
  EXPECT_EQ(*code, 99) << file_text(app.root() / "stopped.err");
  std::cout << "relay answered " << ms_since(stopped) << " ms after the web process stopped\n";
  EXPECT_TRUE(eventually([&] { return app.logs().find("page stopped answering; ending its web process") != std::string::npos; }))
      << app.logs();
  // The stopped process is ended (and reaped), and the page is back in a new one.
  EXPECT_TRUE(eventually([&] {
    return std::none_of(before.begin(), before.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; });
  }, 30s)) << "the stopped web process was not ended";
  ASSERT_TRUE(eventually([&] { return app.loaded() && app.tray().value("icon", "") == kIconUp; }, 60s));
  std::cout << "page back " << ms_since(stopped) << " ms after the web process stopped\n";
  EXPECT_TRUE(app.showed_icon(kIconDown)) << "the tray's icon never said the bar was down";
  const std::string logs = app.logs();
  EXPECT_NE(logs.find("the bar is down"), std::string::npos);
  EXPECT_NE(logs.find("reason=\"stopped answering\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("the bar is up again"), std::string::npos);
  EXPECT_TRUE(app.running());
}

// A crash of the application itself (a library's abort, a fault) runs it again in the same
// process at once: the relay that waited gets its answer at once, the pipe is served again under
// a new nonce, and each restart says which crash it follows. A second start still hands over to
// it, and SIGTERM still ends it as before.
TEST_F(PageWatchTest, ACrashRunsTheApplicationAgainInItsOwnProcess) {
  App app("crash");
  ASSERT_TRUE(app.start()) << app.errors();
  const fs::path nonce_file = app.root() / "lad/Mewlark/runtime/session.nonce";
  const auto served = [&](const std::string& nonce) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(nonce_file.parent_path(), ec))
      if (entry.path().filename().string().ends_with("-" + nonce + ".sock")) return true;
    return false;
  };
  struct Crash {
    int signal;
    const char* name;
  };
  int round = 0;
  for (const Crash crash : {Crash{SIGSEGV, "SIGSEGV"}, Crash{SIGABRT, "SIGABRT"}, Crash{SIGBUS, "SIGBUS"}}) {
    const int signal = crash.signal;
    ++round;
    SCOPED_TRACE(crash.name);
    const std::string nonce = file_text(nonce_file);
    auto relay = app.start_relay("crash" + std::to_string(round));
    ASSERT_TRUE(app.requests_waited(static_cast<size_t>(round))) << app.errors();
    const auto crashed = Clock::now();
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    const auto code = relay->wait(20s);
    ASSERT_TRUE(code) << "the relay still waits on the crashed run";
    EXPECT_EQ(*code, 99);
    std::cout << crash.name << ": relay answered " << ms_since(crashed) << " ms after the crash\n";
    ASSERT_TRUE(eventually([&] {
      const std::string now = file_text(nonce_file);
      return now.size() == 16 && now != nonce && served(now);
    }, 60s)) << "the application did not serve its pipe again: " << app.errors();
    ASSERT_TRUE(eventually([&] { return app.loaded(); }, 60s));
    std::cout << crash.name << ": bar back " << ms_since(crashed) << " ms after the crash\n";
    EXPECT_TRUE(app.running()) << "the application ended";
    // (How many in a row depends on how long each run lasted: the policy's own test counts them.)
    EXPECT_EQ(count_of(app.logs(), "started again after a crash"), static_cast<size_t>(round));
    EXPECT_NE(app.logs().find(std::string("started again after a crash signal=\"") + crash.name + "\""),
              std::string::npos)
        << app.logs();
  }

  FileChild again(std::getenv("MEWLARK_APP_DRIVEN"), {}, user_folders_env(app.root()), "/dev/null",
                  app.root() / "again.out", app.root() / "again.err");
  EXPECT_EQ(again.wait(60s), std::optional<int>(0)) << file_text(app.root() / "again.err");
  EXPECT_NE(app.logs().find("Mewlark is already running; brought its bar up and exiting"), std::string::npos);

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.process().wait(20s), std::optional<int>(0)) << app.errors();
  EXPECT_NE(app.logs().find("termination signal received; shutting down signal=\"SIGTERM\""), std::string::npos);
}

// Each new web process killed as soon as it appears, as it starts too (which makes the web
// engine abort the application), for half a minute while requests keep coming: the application
// lives on in its own process, every relay ends soon, none waits out its ten minutes, and once
// the killing stops the bar is back.
TEST_F(PageWatchTest, WebProcessesKilledAsTheyStartNeverTakeTheApplicationAway) {
  App app("killed-at-start");
  ASSERT_TRUE(app.start()) << app.errors();
  std::atomic<bool> killing{true};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    while (killing) {
      for (pid_t pid : web_processes_of(app.pid())) kills += ::kill(pid, SIGKILL) == 0;
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Relay {
    Clock::time_point started;
    std::unique_ptr<FileChild> child;
    std::optional<long> took;
  };
  std::vector<Relay> relays;
  const auto note_ended = [&] {
    for (auto& relay : relays)
      if (!relay.took && relay.child->exit_code()) relay.took = ms_since(relay.started);
  };
  for (const auto until = Clock::now() + 30s; Clock::now() < until && app.running();) {
    relays.push_back({Clock::now(), app.start_relay("at-start" + std::to_string(relays.size())), std::nullopt});
    for (const auto next = Clock::now() + 2s; Clock::now() < next; std::this_thread::sleep_for(20ms)) note_ended();
  }
  EXPECT_TRUE(app.running()) << "the application ended: " << app.errors();
  killing = false;
  killer.join();
  long longest = 0;
  for (auto& relay : relays) {
    const auto code = relay.child->wait(30s);
    note_ended();
    EXPECT_TRUE(code) << "a relay still waits";
    if (code) {
      EXPECT_TRUE(*code == 99 || *code == 0) << *code;
    }
    longest = std::max(longest, relay.took.value_or(0));
  }
  const auto stopped = Clock::now();
  EXPECT_TRUE(eventually([&] { return app.loaded(); }, 60s)) << "the bar did not come back";
  const std::string logs = app.logs();
  std::cout << kills << " web processes killed, " << count_of(logs, "started again after a crash")
            << " restarts of the application, " << count_of(logs, "readPIDFromPeer")
            << " aborts of the web engine's launcher; the slowest of " << relays.size()
            << " relays ended " << longest << " ms after it started; the bar was back " << ms_since(stopped) << " ms after the killing stopped\n";
  EXPECT_TRUE(app.running()) << app.errors();
  EXPECT_GT(kills, 5);
}

// A storm of kills, each as soon as the page is back: however many came before, the page waits at
// most the back-off's short cap before it is loaded again, and once the killing stops the bar is
// back (printed: how soon). The tray's icon said the bar was down meanwhile.
TEST_F(PageWatchTest, AfterAStormOfKillsTheBarIsBackWithinSeconds) {
  App app("storm");
  ASSERT_TRUE(app.start()) << app.errors();
  Clock::time_point last_kill;
  std::vector<pid_t> killed;
  for (int kill = 0; kill < 10; ++kill) {
    SCOPED_TRACE(kill + 1);
    // Back in a new web process (the page of the one just killed may still count as loaded).
    std::vector<pid_t> pids;
    ASSERT_TRUE(eventually([&] {
      pids = web_processes_of(app.pid());
      return !pids.empty() && pids != killed && app.loaded();
    }, 60s)) << "the bar did not come back";
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    killed = pids;
    last_kill = Clock::now();
  }
  ASSERT_TRUE(eventually([&] {
    const auto pids = web_processes_of(app.pid());
    return !pids.empty() && pids != killed && app.loaded() && app.tray().value("icon", "") == kIconUp;
  }, 60s)) << "the bar did not come back";
  std::cout << "the bar was back " << ms_since(last_kill) << " ms after the last of ten kills\n";
  EXPECT_TRUE(app.showed_icon(kIconDown)) << "the tray's icon never said the bar was down";
  const std::string logs = app.logs();
  const std::regex waits(R"(web process ended; the page is loaded again after a wait .*retry_in_ms=(\d+))");
  int ends = 0;
  for (auto it = std::sregex_iterator(logs.begin(), logs.end(), waits); it != std::sregex_iterator(); ++it) {
    ++ends;
    EXPECT_LE(std::stoi((*it)[1]), 2000) << (*it)[0];
  }
  EXPECT_GE(ends, 10);
  EXPECT_TRUE(app.running());
}

}  // namespace
