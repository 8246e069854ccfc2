// The real mewlark-app on KWin (kwin_wayland --virtual with its XWayland): the bar's cats stay in
// step with the page's frames while the bar opens and closes, read through KWin's XWayland every few
// milliseconds with the sprites shown as plain boxes (compositor_app_support.h). KWin's own screenshots (its ScreenShot2 interface) are refused to
// programs it does not know, so the window is read as KWin is given it.
//
// Run as an ordinary user (run_as_compositor_user.sh), like the other compositor tests.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "compositor_support.h"
#include "compositor_app_support.h"

#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using mewlark::terminal::testing::HeadlessDesktop;
using mewlark::terminal::testing::installed;
using mewlark::terminal::testing::wait_until;

class BarOnKWin : public ::testing::Test {
 protected:
  void SetUp() override {
    app_bin_ = std::getenv("MEWLARK_APP_BIN") ? std::getenv("MEWLARK_APP_BIN") : "";
    hook_ = std::getenv("MEWLARK_HOOK_BIN") ? std::getenv("MEWLARK_HOOK_BIN") : "";
    if (app_bin_.empty() || hook_.empty()) GTEST_SKIP() << "MEWLARK_APP_BIN and MEWLARK_HOOK_BIN name the programs";
    for (const char* program : {"kwin_wayland", "Xwayland", "dbus-daemon"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    if (::getuid() == 0) GTEST_SKIP() << "run through run_as_compositor_user.sh";
    if (!desktop_.start_bus()) GTEST_SKIP() << "no session bus here:\n" << desktop_.log_tail("dbus");
    // Debian's kwin_wayland carries a file capability that a container may refuse; a copy carries
    // none, and KWin's Qt platform plugin is only taken by a program named kwin_wayland.
    const std::string kwin = desktop_.dir() + "/kwin_wayland";
    std::filesystem::copy_file(*installed("kwin_wayland"), kwin);
    // The program KWin starts gets its X display: it writes it down for us (a script of its own:
    // KWin takes each of its programs as one command word).
    const std::string note = desktop_.dir() + "/x-display";
    const std::string script = desktop_.dir() + "/note-display";
    std::ofstream(script) << "#!/bin/sh\nprintf %s \"$DISPLAY\" > '" << note << "'\nexec sleep 600\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    desktop_.start("kwin", {kwin, "--virtual", "--xwayland", "--no-lockscreen", "--no-global-shortcuts", "--socket",
                            "wayland-kwin", script});
    if (!wait_until([&] { return !desktop_.read("x-display").empty(); }, 30s))
      GTEST_SKIP() << "kwin_wayland --virtual with XWayland did not start here:\n" << desktop_.log_tail("kwin");
    auto& env = desktop_.env();
    env["WAYLAND_DISPLAY"] = "wayland-kwin";
    env["DISPLAY"] = desktop_.read("x-display");
    mewlark::host::testing::fresh_user_folders(env, desktop_.dir() + "/user");
    env["MEWLARK_SPRITE_PROBE"] = "1";
    app_ = desktop_.start("app", {app_bin_});
  }

  bool hook(const std::string& payload) {
    const pid_t relay = desktop_.start("relay", {"sh", "-c", "printf '%s' \"$1\" | \"$2\"", "sh", payload, hook_});
    int status = 0;
    ::waitpid(relay, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  HeadlessDesktop desktop_;
  std::string app_bin_, hook_;
  pid_t app_ = 0;
};

// Hovering the pill opens the bar and leaving closes it (the pointer moved through XWayland's
// XTest, as an X program's own pointer), and the state changes of the lead session between.
TEST_F(BarOnKWin, TheCatsFollowThePagesFramesAsTheBarOpensAndCloses) {
  const auto prompt = [](int n) {
    return R"({"hook_event_name":"UserPromptSubmit","session_id":"kwin-)" + std::to_string(n) +
           R"(","cwd":"/tmp","prompt":"Refactor"})";
  };
  // The relay reaches the app once its pipe is up.
  ASSERT_TRUE(wait_until([&] { return hook(prompt(1)); }, 30s)) << desktop_.log_tail("relay") << desktop_.log_tail("app");
  ASSERT_TRUE(hook(prompt(2)) && hook(prompt(3)));
  Display* pointer = XOpenDisplay(desktop_.env()["DISPLAY"].c_str());
  ASSERT_TRUE(pointer);
  // The window is read while KWin maps, moves and sizes it: a read that misses it is skipped.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // On a busy machine the bar's window can map well after the sessions reached the app, and its
  // page (which alone opens the bar) load well after that: wait for the page's cats to show.
  std::optional<Window> bar;
  wait_until([&] { return (bar = mewlark::host::testing::x_window_of(pointer, app_)).has_value(); }, 60s);
  ASSERT_TRUE(bar) << desktop_.log_tail("app");
  // The bar's width as it is shown: its window keeps one size while the bar opens and closes in it.
  const auto width = [&] { return mewlark::host::testing::shown_width(pointer, *bar); };
  const auto mapped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return mewlark::host::testing::white_pixels(pointer, *bar) > 100; }, 60s))
      << "the bar's page never showed its cats\n" << desktop_.log_tail("app");
  const auto seconds_since = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::printf("[kwin] the page's cats showed %.1f s after the window was found\n", seconds_since(mapped_at));
  // The middle of the bar as it is now (the window is placed, and sized, by the app and KWin).
  const auto hover_bar = [&](int stir) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(pointer, *bar, &a)) return;
    int x = 0, y = 0;
    Window child = 0;
    // The pill's middle: the bar hangs from the top of its window.
    XTranslateCoordinates(pointer, *bar, DefaultRootWindow(pointer), a.width / 2 + stir, 15, &x, &y, &child);
    XTestFakeMotionEvent(pointer, -1, x, y, 0);
    XSync(pointer, False);
  };
  // Each picture is also judged for the whole bar in its place, between the pill's and the panel's
  // widths; the first that fail are kept in the test's folder.
  mewlark::host::testing::WindowBurst burst(desktop_.env()["DISPLAY"], app_,
                                            mewlark::host::testing::BarFrameRule{.min_width = 200, .max_width = 560},
                                            mewlark::host::testing::shot_prefix("kwin"));
  ASSERT_TRUE(burst.reading());
  int widest = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The pointer over the bar, stirring a pixel at a time as a hand does, until the bar opens;
    // then a while over the open bar.
    int stir = 0;
    const auto hovered_at = std::chrono::steady_clock::now();
    const bool opened = wait_until(
        [&] {
          hover_bar(stir++ % 2);
          std::this_thread::sleep_for(150ms);
          widest = std::max(widest, width());
          return width() > 400;
        },
        30s);
    ASSERT_TRUE(opened) << "the bar did not open under the pointer\n" << desktop_.log_tail("app");
    std::printf("[kwin] open %.1f s after the pointer came\n", seconds_since(hovered_at));
    for (int i = 0; i < 6; ++i) {
      hover_bar(i % 2);
      std::this_thread::sleep_for(200ms);
    }
    XTestFakeMotionEvent(pointer, -1, 5, 700, 0);
    XSync(pointer, False);
    ASSERT_TRUE(wait_until([&] { return width() < 400; }, 30s)) << "the bar did not close when the pointer left";
    ASSERT_TRUE(hook(R"({"hook_event_name":"Stop","session_id":"kwin-1","cwd":"/tmp"})"));
    ASSERT_TRUE(hook(prompt(1)));
    std::this_thread::sleep_for(500ms);
  }
  XCloseDisplay(pointer);
  const auto count = burst.stop();
  std::printf("[kwin] %zu pictures of the bar's window (every %.1f ms), %zu out of step, %zu without the whole bar "
              "in place, widest %d\n",
              count.pictures, count.median_gap_ms, count.out_of_step, count.misplaced, widest);
  EXPECT_GT(widest, 400) << "the bar did not open under the pointer";
  EXPECT_EQ(count.out_of_step, 0u) << count.failed;
  std::string faults;
  for (const auto& fault : count.faults) faults += fault + "\n";
  EXPECT_EQ(count.misplaced, 0u) << faults;
  EXPECT_GT(count.boxes, 100u) << "no sprite box in the bar's window";
  EXPECT_LE(count.median_gap_ms, 25.0) << "the pictures came too far apart to see every frame";
}

}  // namespace
