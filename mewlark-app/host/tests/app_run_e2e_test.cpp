// The real application (with its line driver) on a private X server with a window manager and
// a session bus, checked from outside: the nonce file, the pipe, the bar's window as X11 sees
// it, the window commands, the settings window and Quit from the tray.
//
// Run through scripts/with-desktop.sh; skips when there is no display or no driven program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/ipc/client.h"
#include "mewlark/base/version.h"

// Xlib last: its macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "x11_probe.h"
#include "x11_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct XWindowInfo {
  Window id = 0;
  std::string name;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool viewable = false;
  bool above = false;
  std::optional<long> motif_decorations;
  std::optional<std::vector<long>> frame_extents;
};

// The app's windows as the window manager lists them, each with what the tests judge of it.
class X11Windows : public mewlark::testing::X11Probe {
 public:
  std::vector<XWindowInfo> windows_of(pid_t pid) {
    std::vector<XWindowInfo> out;
    for (Window w : client_windows_of(pid)) out.push_back(describe(w));
    return out;
  }

 private:
  XWindowInfo describe(Window w) {
    Display* d = display();
    XWindowInfo info;
    info.id = w;
    XSync(d, False);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, w, &attributes)) {
      info.width = attributes.width;
      info.height = attributes.height;
      info.viewable = attributes.map_state == IsViewable;
      Window child;
      XTranslateCoordinates(d, w, root(), 0, 0, &info.x, &info.y, &child);
    }
    info.name = title(w);
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    for (long state : longs(w, "_NET_WM_STATE")) info.above |= static_cast<Atom>(state) == above;
    auto motif = longs(w, "_MOTIF_WM_HINTS");
    if (motif.size() >= 3 && (motif[0] & 2)) info.motif_decorations = motif[2];
    auto extents = longs(w, "_NET_FRAME_EXTENTS");
    if (extents.size() == 4) info.frame_extents = extents;
    return info;
  }
};

class DrivenApp {
 public:
  bool start(const std::string& program, const fs::path& root) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The app's own home and data folders replace the ones of this process (a variable given
    // twice would be read from its first place: the real home).
    const std::vector<std::pair<std::string, std::string>> own = {
        {"LOCALAPPDATA", (root / "lad").string()}, {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "home/.local/share").string()}, {"USERNAME", "tester"}};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view key = entry.substr(0, entry.find('='));
      const bool replaced = key == "USERPROFILE" || std::any_of(own.begin(), own.end(), [&](const auto& pair) {
                              return pair.first == key;
                            });
      if (!replaced) env_text.emplace_back(entry);
    }
    for (auto& [key, value] : own) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_app_ = in[1];
    from_app_ = out[0];
    return spawned == 0;
  }
  ~DrivenApp() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_app_ >= 0) close(to_app_);
    if (from_app_ >= 0) close(from_app_);
  }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_app_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto cut = buffer_.find('\n'); cut != std::string::npos) {
        std::string line = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_app_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_app_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // One driver command and its answer line.
  // Whether that window's page has loaded, so its scripts hear the pointer.
  bool page_loaded(const std::string& label) {
    send("loaded " + label);
    return read_line(10s) == std::optional<std::string>("ok true");
  }
  std::string invoke(const std::string& label, const std::string& command, const std::string& args = "{}") {
    send("invoke " + label + " " + command + " " + args);
    return read_line(10s).value_or("timeout");
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_app_ = -1, from_app_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

using mewlark::host::testing::eventually;

class AppRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* program = std::getenv("MEWLARK_APP_DRIVEN");
    if (!std::getenv("DISPLAY") || !program) return;
    root_ = fs::temp_directory_path() / ("mewlark-e2e-" + std::to_string(getpid()));
    fs::create_directories(root_ / "home");
    // This process finds the nonce and the pipe through the same folder rule as the app.
    setenv("LOCALAPPDATA", (root_ / "lad").c_str(), 1);
    setenv("USERNAME", "tester", 1);
    app_ = new DrivenApp();
    started_ = app_->start(program, root_);
    if (started_) ready_ = app_->read_line(30s) == std::optional<std::string>("ready");
    x11_ = new X11Windows();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete x11_;
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("MEWLARK_APP_DRIVEN")) GTEST_SKIP() << "no display or driven app";
    ASSERT_TRUE(started_ && ready_) << "the application did not start";
    ASSERT_TRUE(x11_->ok());
  }
  static fs::path nonce_path() { return root_ / "lad/Mewlark/runtime/session.nonce"; }
  // The bar as `set_bar_size` sized it: the rectangle the page draws (the input shape of its
  // window, which keeps one size) with the margins the host counts around it, 12 px on each side
  // and below (scale 1).
  // The bar: the app's widest unnamed viewable window (a toolkit's helper window, such as a tray
  // icon's, is smaller), as it is shown.
  static std::optional<XWindowInfo> bar() {
    std::optional<XWindowInfo> widest;
    for (auto& w : x11_->windows_of(app_->pid()))
      if (w.name.empty() && w.viewable && (!widest || w.width > widest->width)) widest = w;
    if (!widest) return std::nullopt;
    auto shape = mewlark::host::testing::input_shape_bounds(x11_->display(), widest->id);
    if (!shape) return std::nullopt;
    widest->x += shape->x - 12;
    widest->width = shape->width + 24;
    widest->height = shape->height + 12;
    return widest;
  }
  static std::vector<XWindowInfo> settings_windows() {
    std::vector<XWindowInfo> out;
    for (auto& w : x11_->windows_of(app_->pid())) {
      if (w.name == "Mewlark Settings") out.push_back(w);
    }
    return out;
  }

  static inline fs::path root_;
  static inline DrivenApp* app_ = nullptr;
  static inline X11Windows* x11_ = nullptr;
  static inline bool started_ = false, ready_ = false;
};

TEST_F(AppRunTest, WritesTheNonceAndServesThePipe) {
  ASSERT_TRUE(eventually([] { return fs::exists(nonce_path()); }));
  std::ifstream in(nonce_path());
  std::string nonce;
  std::getline(in, nonce);
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce[12], '4');

  asio::io_context io;
  std::string line = R"({"hook_event_name":"Notification","session_id":"e2e"})";
  std::string outcome = "not run";
  auto send = [&]() -> asio::awaitable<void> {
    auto socket = co_await mewlark::ipc::send_hook_line(mewlark::pipe_name_for(nonce), line, "timeout");
    outcome = socket ? "sent" : socket.error().text;
  };
  asio::co_spawn(io, send(), asio::detached);
  io.run();
  EXPECT_EQ(outcome, "sent");
}

TEST_F(AppRunTest, ShowsTheBarUndecoratedAboveOthersAtTheTopCentreCollapsed) {
  // The page asks for the collapsed size as soon as it runs: 224 × 42 with no stored sizes.
  ASSERT_TRUE(eventually([] {
    auto b = bar();
    return b && b->width == 224 && b->height == 42;
  })) << "bar not mapped at 224x42: " << [] {
    auto b = bar();
    return b ? std::to_string(b->width) + "x" + std::to_string(b->height) + " shown" : std::string("no bar window");
  }();
  auto b = *bar();
  EXPECT_EQ(b.y, 0);
  EXPECT_EQ(b.x, (x11_->screen_width() - 224) / 2);
  EXPECT_TRUE(b.above);
  ASSERT_TRUE(b.motif_decorations.has_value());
  EXPECT_EQ(*b.motif_decorations, 0);
  if (b.frame_extents) {
    EXPECT_EQ(*b.frame_extents, (std::vector<long>{0, 0, 0, 0}));
  }
  EXPECT_EQ(app_->invoke("main", "ping"), "ok \"v" + std::string(mewlark::kProductVersion) + "\"");
}

TEST_F(AppRunTest, SetBarSizeKeepsTheCentreAndTheTopEdge) {
  ASSERT_TRUE(eventually([] { return bar() && bar()->width == 224; }));
  const int centre = bar()->x + 112;
  EXPECT_EQ(app_->invoke("main", "set_bar_size", R"({"expanded":true,"expandedHeight":400})"), "ok null");
  ASSERT_TRUE(eventually([] { return bar() && bar()->width == 584 && bar()->height == 400; }))
      << "bar not expanded to 584x400";
  EXPECT_EQ(bar()->x + 292, centre);
  EXPECT_EQ(bar()->y, 0);
  EXPECT_EQ(app_->invoke("main", "set_bar_size", R"({"expanded":false})"), "ok null");
  ASSERT_TRUE(eventually([] { return bar() && bar()->width == 224 && bar()->height == 42; }));
  EXPECT_EQ(bar()->x + 112, centre);
  EXPECT_EQ(app_->invoke("main", "set_bar_size", R"({"expanded":"yes"})"),
            "error invalid args `expanded` for command `set_bar_size`: expected a boolean");
}

TEST_F(AppRunTest, SetActiveMonitorMovesTheBarAndStoresTheIndex) {
  auto monitors = mewlark::parse_json(app_->invoke("settings", "list_monitors").substr(3));
  ASSERT_TRUE(monitors && monitors->is_array() && !monitors->empty());
  const size_t count = monitors->size();
  // Knock the bar off centre first so that the move is visible.
  EXPECT_EQ(app_->invoke("main", "set_bar_size", R"({"expanded":true,"expandedHeight":200})"), "ok null");
  ASSERT_TRUE(eventually([] { return bar() && bar()->width == 584; }));
  const size_t target = count - 1;
  auto reply = app_->invoke("settings", "set_active_monitor", "{\"index\":" + std::to_string(target) + "}");
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  auto snapshot = mewlark::parse_json(reply.substr(3));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["display.monitor_index"], std::to_string(target));
  const auto& m = (*monitors)[target];
  const int want_x = m["x"].get<int>() + std::max(0, (m["width"].get<int>() - 584) / 2);
  EXPECT_TRUE(eventually([&] { return bar() && bar()->x == want_x && bar()->y == m["y"].get<int>(); }))
      << "bar at " << (bar() ? bar()->x : -1) << ", want " << want_x;
  EXPECT_EQ(app_->invoke("settings", "set_active_monitor", "{\"index\":" + std::to_string(count) + "}"),
            "error monitor index " + std::to_string(count) + " not available");
  EXPECT_EQ(app_->invoke("other", "set_active_monitor", R"({"index":0})"),
            "error command not allowed from webview 'other'");
}

TEST_F(AppRunTest, OpenSettingsWindowOpensOneSettingsWindowAndCollapsesTheBar) {
  EXPECT_EQ(app_->invoke("main", "open_settings_window"), "ok null");
  ASSERT_TRUE(eventually([] { return settings_windows().size() == 1 && settings_windows()[0].viewable; }));
  EXPECT_EQ(app_->invoke("main", "open_settings_window"), "ok null");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(settings_windows().size(), 1u);
  auto s = settings_windows()[0];
  EXPECT_EQ(s.width, 880u);
  EXPECT_EQ(s.height, 640u);
  EXPECT_TRUE(eventually([] { return bar() && bar()->width == 224 && bar()->height == 42; }));
  EXPECT_EQ(app_->invoke("main", "close_settings_window"), "error command not allowed from webview 'main'");
  EXPECT_EQ(app_->invoke("settings", "close_settings_window"), "ok null");
  EXPECT_TRUE(eventually([] { return settings_windows().empty(); }));
}

// A command that edits Claude Code's settings while another program is still saving them, half
// written: the command waits off the UI thread, so the windows are served all the while (a ping is
// posted to that thread and answered at once), and it answers once the file is whole.
std::optional<std::string> answer_while_half_written(DrivenApp& app, const fs::path& settings, const std::string& whole,
                                                     const std::string& command) {
  fs::create_directories(settings.parent_path());
  auto save = [&](const std::string& text) { std::ofstream(settings, std::ios::binary | std::ios::trunc) << text; };
  save(whole.substr(0, whole.size() / 2));
  app.send(command);
  for (int i = 0; i < 4; ++i) {
    save(whole.substr(0, whole.size() / 2));  // still being written
    app.send("invoke main ping");
    std::optional<std::string> answer = app.read_line(900ms);
    EXPECT_TRUE(answer && answer->starts_with("ok \"v")) << command << ": the UI thread did not answer while the command waited: "
                                                        << answer.value_or("nothing");
    if (!answer || !answer->starts_with("ok \"v")) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  save(whole);
  return app.read_line(10s);
}

// Switching an integration on reads the agent's file, and waits while another program is still
// saving it.
TEST_F(AppRunTest, SwitchingOnWhileTheSettingsFileIsHalfWrittenLeavesTheWindowsServed) {
  const fs::path settings = root_ / "home/.claude/settings.json";
  const std::string whole = "{ \"model\": \"opus\"\n, \"permissions\": { \"allow\": [\"Bash(ls)\"] }\n}\n";
  EXPECT_EQ(answer_while_half_written(*app_, settings, whole, "invoke settings register_claude_code_hook {}"),
            std::optional<std::string>("ok true"));
  std::ifstream in(settings, std::ios::binary);
  const std::string on{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The user's comma-first lines as they were, ours after them in the same style.
  EXPECT_TRUE(on.starts_with("{ \"model\": \"opus\"\n, \"permissions\": { \"allow\": [\"Bash(ls)\"] }\n, \"")) << on;
  EXPECT_NE(on.find("mewlark-hook"), std::string::npos);
  EXPECT_TRUE(mewlark::parse_json(on).has_value()) << on;
  EXPECT_TRUE(app_->invoke("settings", "unregister_claude_code_hook").starts_with("ok "));
  std::ifstream again(settings, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()), whole);
}

// The switch of Claude Code's terminal title is a setting that edits Claude Code's settings (where
// our hooks are): switched off while the file is half written, it too waits off the UI thread.
TEST_F(AppRunTest, TheClaudeTitleSwitchWhileTheSettingsFileIsHalfWrittenLeavesTheWindowsServed) {
  const fs::path settings = root_ / "home/.claude/settings.json";
  fs::create_directories(settings.parent_path());
  const std::string user = "{\n  \"model\": \"opus\"\n}\n";
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << user;
  ASSERT_EQ(app_->invoke("settings", "register_claude_code_hook"), "ok true");
  const auto read = [&] {
    std::ifstream in(settings, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string registered = read();
  const auto answer = answer_while_half_written(
      *app_, settings, registered,
      "invoke settings set_setting {\"key\":\"integrations.disable_claude_title\",\"value\":\"false\"}");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("ok {")) << *answer;
  const std::string off = read();
  EXPECT_NE(off, registered) << "the title switch changed nothing";
  EXPECT_NE(off.find("mewlark-hook"), std::string::npos) << off;
  EXPECT_TRUE(mewlark::parse_json(off).has_value()) << off;
  // Back to the defaults for the tests after this one.
  EXPECT_TRUE(app_->invoke("settings", "unregister_claude_code_hook").starts_with("ok "));
  EXPECT_TRUE(app_->invoke("settings", "set_setting", R"({"key":"integrations.disable_claude_title","value":"true"})").starts_with("ok "));
  EXPECT_EQ(read(), user);
  fs::remove(settings);
}

TEST_F(AppRunTest, CursorProbeCountsSixPixelsAroundTheBar) {
  ASSERT_TRUE(eventually([] { return bar().has_value(); }));
  auto b = *bar();
  x11_->warp_pointer(b.x + 10, b.y + 10);
  EXPECT_EQ(app_->invoke("main", "is_cursor_over_bar"), "ok true");
  x11_->warp_pointer(b.x - 6, b.y + 10);
  EXPECT_EQ(app_->invoke("main", "is_cursor_over_bar"), "ok true");
  x11_->warp_pointer(b.x - 7, b.y + 10);
  EXPECT_EQ(app_->invoke("main", "is_cursor_over_bar"), "ok false");
  x11_->warp_pointer(b.x + static_cast<int>(b.width) + 6, b.y + static_cast<int>(b.height) + 6);
  EXPECT_EQ(app_->invoke("main", "is_cursor_over_bar"), "ok true");
  x11_->warp_pointer(b.x + static_cast<int>(b.width) + 7, b.y + 10);
  EXPECT_EQ(app_->invoke("main", "is_cursor_over_bar"), "ok false");
  EXPECT_EQ(app_->invoke("settings", "is_cursor_over_bar"), "error command not allowed from webview 'settings'");
}

TEST_F(AppRunTest, TrayHidesAndShowsTheBarAndTheAttentionPanelShowsItWithoutFocus) {
  ASSERT_TRUE(eventually([] { return bar().has_value(); }));
  const Window id = bar()->id;
  app_->send("tray Hide");
  ASSERT_TRUE(eventually([&] { return !x11_->is_mapped(id); }));
  // The bar was the active window (the settings window closed onto it): until the window manager
  // has seen it go, it would hand the focus back to the bar that comes again, which is not the
  // attention panel's doing. A loaded machine leaves it that long behind.
  ASSERT_TRUE(eventually([&] { return x11_->active_window() != id; }));
  app_->send("attention permission");
  EXPECT_EQ(app_->read_line(10s), std::optional<std::string>("ok null"));
  ASSERT_TRUE(eventually([&] { return x11_->is_mapped(id); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(x11_->active_window(), id);
  app_->send("tray Show");
  EXPECT_TRUE(eventually([&] { return x11_->active_window() == id; }));
}

TEST_F(AppRunTest, DraggingTheDragRegionMovesTheBar) {
  ASSERT_TRUE(eventually([] { return bar() && bar()->width == 224; }));
  // The page tells the app of a press on its drag region; on a loaded machine it may still be
  // loading here, long after the window is in place, and a press it did not hear moves nothing.
  ASSERT_TRUE(eventually([&] { return app_->page_loaded("main"); }, 60s));
  auto before = *bar();
  // The stand-in page's pill is a drag region, its button is not.
  x11_->drag(before.x + 18, before.y + 15, 150, 200, [&] { return bar() && bar()->y != before.y; });
  EXPECT_TRUE(eventually([&] { return bar() && bar()->x == before.x + 150 && bar()->y == before.y + 200; }, 5s))
      << "bar at " << (bar() ? bar()->x : -1) << "," << (bar() ? bar()->y : -1);
  EXPECT_EQ(app_->invoke("main", "recenter_window"), "ok null");
  EXPECT_TRUE(eventually([&] { return bar() && bar()->x == before.x && bar()->y == 0; }));
}

// Last: ends the application.
TEST_F(AppRunTest, TrayQuitExitsWithZeroAndRemovesTheNonce) {
  ASSERT_TRUE(fs::exists(nonce_path()));
  app_->send("tray Quit");
  EXPECT_EQ(app_->wait_exit(10s), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(nonce_path()));
  // The pipe's socket goes with the process.
  for (const auto& entry : fs::directory_iterator(nonce_path().parent_path())) {
    EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
  }
}

}  // namespace
