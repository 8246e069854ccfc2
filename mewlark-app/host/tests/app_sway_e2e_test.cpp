// The real mewlark-app on headless sway, through sway's XWayland (the route MEWLARK_BAR_XWAYLAND=1
// asks for where the compositor also offers layer-shell), with a real pointer: sway gives
// an X window every click over it whatever its input shape says, so the bar's window must be no
// larger than the bar it draws. A click beside the collapsed pill reaches the terminal under it;
// hovering the pill opens the bar and leaving it closes the window down to the pill again.
//
// sway refuses to run as root: run_as_compositor_user.sh runs this as an ordinary user. A seat
// of the headless backend has no pointer; mewlark-virtual-pointer adds one, which sway's own
// `seat - cursor` commands then move and press. Screenshots of each state (grim) go to
// $MEWLARK_SHOTS_DIR when it is set.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "compositor_support.h"

#include "compositor_app_support.h"
#include "sway_support.h"

namespace {

using namespace std::chrono_literals;
using mewlark::terminal::testing::HeadlessDesktop;
using mewlark::terminal::testing::installed;
using mewlark::terminal::testing::wait_until;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

class BarOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* app = std::getenv("MEWLARK_APP_BIN");
    const char* pointer = std::getenv("MEWLARK_VIRTUAL_POINTER");
    if (!app || !pointer) GTEST_SKIP() << "MEWLARK_APP_BIN and MEWLARK_VIRTUAL_POINTER name the programs";
    for (const char* program : {"sway", "swaymsg", "xterm", "grim"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    if (::getuid() == 0) GTEST_SKIP() << "sway refuses to run as root: run through run_as_compositor_user.sh";

    auto& env = desktop_.env();
    const std::string config = desktop_.dir() + "/sway.config";
    // As the README asks of a sway config for the bar; without the minimum lifted sway makes a
    // floating window at least 75 × 50, taller than the pill.
    std::ofstream(config) << "xwayland enable\nfocus_follows_mouse no\ndefault_floating_border none\n"
                             "default_border none\nfloating_minimum_size -1 x -1\noutput * resolution 1280x720\n";
    if (!mewlark::host::testing::start_headless_sway(desktop_, config))
      GTEST_SKIP() << "headless sway did not start here:\n" << desktop_.log_tail("sway");

    desktop_.start("pointer", {pointer});
    ASSERT_TRUE(wait_until([&] { return desktop_.log_tail("pointer").find("ready") != std::string::npos; }, 10s))
        << desktop_.log_tail("pointer");
    // The X display sway gives the programs it starts.
    swaymsg({"exec", "printf %s \"$DISPLAY\" > '" + desktop_.dir() + "/x-display'"});
    ASSERT_TRUE(wait_until([&] { return !desktop_.read("x-display").empty(); }, 10s)) << desktop_.log_tail("sway");
    env["DISPLAY"] = desktop_.read("x-display");

    terminal_ = desktop_.start("xterm", {"xterm", "-e", "sleep", "120"});
    ASSERT_TRUE(wait_until([&] { return window_of(terminal_).has_value(); }, 15s)) << desktop_.log_tail("xterm");

    mewlark::host::testing::fresh_user_folders(env, desktop_.dir() + "/user");
    if (probe_) env["MEWLARK_SPRITE_PROBE"] = "1";
    env["MEWLARK_BAR_XWAYLAND"] = "1";
    app_ = desktop_.start("app", {app});
  }

  std::string swaymsg(std::vector<std::string> args) { return mewlark::host::testing::swaymsg(desktop_, std::move(args)); }

  // The window of a process as sway lays it out (absolute position, the X window's size).
  std::optional<Box> window_of(pid_t pid) {
    auto node = mewlark::host::testing::sway_node(
        desktop_, [&](const nlohmann::json& n) { return n.value("pid", 0) == pid && n.contains("window_rect"); });
    if (!node) return std::nullopt;
    const auto& r = (*node)["rect"];
    const auto& w = (*node)["window_rect"];
    return Box{r.value("x", 0) + w.value("x", 0), r.value("y", 0) + w.value("y", 0), w.value("width", 0),
               w.value("height", 0)};
  }

  std::optional<int> focused_pid() { return mewlark::host::testing::sway_focused_pid(desktop_); }

  bool bar_is(int width, int height, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          auto box = window_of(app_);
          return box && box->width == width && box->height == height;
        },
        limit);
  }

  // Rests the pointer on the pill until the bar is open (its window the 560-wide panel), as a hand
  // holds it there: a pixel of movement now and then, so that one motion lost by a busy machine
  // does not count as the pointer never having come.
  bool open_by_hover(const Box& pill) {
    int nudges = 0;
    const auto hover_started = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
          const auto due = (std::chrono::steady_clock::now() - hover_started) / 1s;
          if (nudges <= due) point_at(pill.x + pill.width / 2 + (nudges++ % 2), pill.y + pill.height / 2);
          auto box = window_of(app_);
          return box && box->width == 560;
        },
        30s);
  }

  // Whether sway's XWayland has the pointer over none of its windows: over a Wayland window.
  bool x_pointer_over_no_window() {
    Display* x = XOpenDisplay(desktop_.env()["DISPLAY"].c_str());
    if (!x) return false;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    const bool none = XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask) &&
                      child == None;
    XCloseDisplay(x);
    return none;
  }

  void point_at(int x, int y) { mewlark::host::testing::sway_point_at(desktop_, x, y); }
  void click_at(int x, int y) { mewlark::host::testing::sway_click_at(desktop_, x, y); }

  void screenshot(const std::string& name) {
    const char* folder = std::getenv("MEWLARK_SHOTS_DIR");
    if (!folder) return;
    const pid_t pid = desktop_.start("grim", {"grim", std::string(folder) + "/" + name + ".png"});
    ::waitpid(pid, nullptr, 0);
  }

  HeadlessDesktop desktop_;
  pid_t terminal_ = 0;
  pid_t app_ = 0;
  bool probe_ = false;  // sprites shown as plain boxes (MEWLARK_SPRITE_PROBE)
};

TEST_F(BarOnSway, TheWindowIsTheBarItDrawsSoClicksBesideItReachTheTerminal) {
  // Collapsed: the window is the 200 × 30 pill, not the pill with its glow margins.
  ASSERT_TRUE(bar_is(200, 30, 30s)) << "bar window: " << (window_of(app_) ? std::to_string(window_of(app_)->width) + "x" + std::to_string(window_of(app_)->height) : "none")
                                    << "\n" << desktop_.log_tail("app");
  const Box pill = *window_of(app_);
  std::this_thread::sleep_for(1500ms);  // the page's first frame in the window
  screenshot("sway-bar-collapsed");

  // A click 6 px beside the pill, over the terminal, goes to the terminal.
  swaymsg({"[pid=" + std::to_string(app_) + "]", "focus"});
  ASSERT_TRUE(wait_until([&] { return focused_pid() == app_; }, 15s));
  click_at(pill.x + pill.width + 6, pill.y + pill.height / 2);
  EXPECT_TRUE(wait_until([&] { return focused_pid() == terminal_; }, 15s))
      << "the click beside the bar went to " << focused_pid().value_or(0);

  // Hovering the pill opens the bar: the window is the panel it draws, no wider.
  ASSERT_TRUE(open_by_hover(pill)) << "bar window: " << (window_of(app_) ? std::to_string(window_of(app_)->width) : "none");
  std::this_thread::sleep_for(4000ms);  // the page's opening animation
  screenshot("sway-bar-expanded");

  // Leaving it closes the window down to the pill again.
  point_at(20, 700);
  EXPECT_TRUE(bar_is(200, 30, 30s)) << "bar window: "
                                   << (window_of(app_) ? std::to_string(window_of(app_)->width) + "x" +
                                                             std::to_string(window_of(app_)->height)
                                                       : "none");
  std::this_thread::sleep_for(1500ms);
  screenshot("sway-bar-collapsed-again");
}

// XWayland hears nothing of the pointer once it is over a Wayland window: X still has it where it
// left the bar, over no X window but the root. Leaving the open bar for a Wayland terminal (foot)
// closes the bar as leaving it for an X window does, not many seconds later.
//
// Where XWayland itself loses the leave, no X client can see it: XWayland 22.1 (Debian 12, with
// sway 1.7) keeps the X pointer over a window that sway moved under it (sway centres a floating X
// window whenever its size changes, and the bar's window changes size as it opens) until the
// pointer has entered that window once more; a plain xterm resized under the pointer shows the
// same. The test then says so and judges nothing of the app.
TEST_F(BarOnSway, LeavingTheOpenBarForAWaylandWindowClosesIt) {
  if (!installed("foot")) GTEST_SKIP() << "foot is not installed";
  ASSERT_TRUE(bar_is(200, 30, 30s)) << desktop_.log_tail("app");
  const pid_t foot = desktop_.start("foot", {"foot", "sleep", "120"});
  ASSERT_TRUE(wait_until([&] { return window_of(foot).has_value(); }, 15s)) << desktop_.log_tail("foot");
  ASSERT_TRUE(bar_is(200, 30, 30s));
  const Box pill = *window_of(app_);
  ASSERT_TRUE(open_by_hover(pill)) << "the bar did not open under the pointer";
  // The middle of foot's lower half, where foot is now: below the open panel, beside nothing of
  // the bar.
  const Box native = *window_of(foot), open = *window_of(app_);
  const int x = native.x + native.width / 2, y = native.y + native.height * 3 / 4;
  ASSERT_FALSE(x >= open.x && x < open.x + open.width && y >= open.y && y < open.y + open.height)
      << "foot's lower half lies under the open bar";
  point_at(x, y);
  const auto boxes = [&] {
    const auto text = [](const std::optional<Box>& b) {
      return b ? fmt::format("{}x{} at {},{}", b->width, b->height, b->x, b->y) : std::string("none");
    };
    return fmt::format("pointer sent to {},{}; foot {}; bar {}", x, y, text(window_of(foot)), text(window_of(app_)));
  };
  if (!wait_until([&] { return x_pointer_over_no_window(); }, 10s))
    GTEST_SKIP() << "sway's XWayland still has the pointer over an X window after it moved onto foot: it lost "
                    "this leave, which no X program can see then";
  // As long as leaving it for an X window may take on a busy machine; the fault was the bar open for
  // good (or 15-20 s and more).
  EXPECT_TRUE(bar_is(200, 30, 15s)) << "the bar stayed open after the pointer left it for a Wayland window: "
                                    << boxes() << "\n"
                                    << desktop_.log_tail("app");
}

// The bar's cats frame by frame on sway: with every sprite a plain box (MEWLARK_SPRITE_PROBE=1),
// a box the page draws is white, one the host draws over is red under the host's added cyan, so a
// box in step with the page's frame shows white. The bar's window, as sway's XWayland holds it (what
// sway puts on screen), is read every few milliseconds while the bar opens and closes
// (compositor_app_support.h); no picture may be out of step. grim, which takes sway's own picture, needs about 170 ms a shot here (headless sway renders
// with pixman): it takes one of the open bar for the eye.
class SpritesOnSway : public BarOnSway {
 protected:
  SpritesOnSway() { probe_ = true; }
  mewlark::host::testing::ProbeCount open_and_close(std::optional<mewlark::host::testing::BarFrameRule> rule,
                                                    const std::string& keep);
};

// Three agents at work (through the real relay), then the bar's window read every few
// milliseconds while the pointer opens the bar, rests on it and leaves it closed; given a rule,
// each picture is also judged for the whole bar in its place (the first that fail are kept in the
// test's folder).
mewlark::host::testing::ProbeCount SpritesOnSway::open_and_close(std::optional<mewlark::host::testing::BarFrameRule> rule,
                                                                const std::string& keep) {
  const char* hook = std::getenv("MEWLARK_HOOK_BIN");
  if (!bar_is(200, 30, 30s)) {
    ADD_FAILURE() << desktop_.log_tail("app");
    return {};
  }
  const Box pill = *window_of(app_);
  for (const char* session : {"sway-1", "sway-2", "sway-3"}) {
    const std::string payload = std::string(R"({"hook_event_name":"UserPromptSubmit","session_id":")") + session +
                                R"(","cwd":"/tmp","prompt":"Refactor the parser"})";
    const pid_t relay = desktop_.start("relay", {"sh", "-c", "printf '%s' \"$1\" | \"$2\"", "sh", payload, hook});
    int status = 0;
    ::waitpid(relay, &status, 0);
    EXPECT_EQ(status, 0) << desktop_.log_tail("relay");
  }
  std::this_thread::sleep_for(1500ms);
  // The hand comes once the window shows the bar with its cat: a loaded machine can take seconds
  // to draw the page's first frame, which is the app starting, not the bar changing size.
  const bool shows_bar = wait_until(
      [&] {
        mewlark::host::testing::WindowBurst look(desktop_.env()["DISPLAY"], app_,
                                                 mewlark::host::testing::BarFrameRule{.min_width = 200, .max_width = 200});
        std::this_thread::sleep_for(100ms);
        const auto seen = look.stop();
        return seen.pictures > 0 && seen.misplaced == 0 && seen.boxes > 0;
      },
      30s);
  if (!shows_bar) {
    ADD_FAILURE() << "the bar's window never showed the bar with its cat\n" << desktop_.log_tail("app");
    return {};
  }
  mewlark::host::testing::WindowBurst burst(desktop_.env()["DISPLAY"], app_, rule,
                                            mewlark::host::testing::shot_prefix(keep));
  if (!burst.reading()) {
    ADD_FAILURE() << "the bar's X window is not found on sway's XWayland";
    return {};
  }
  // Open (a pixel of movement now and then, as a resting hand), stay, leave, closed.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - started < 2500ms; ++i) {
    point_at(pill.x + pill.width / 2 + i % 2, pill.y + pill.height / 2);
    std::this_thread::sleep_for(250ms);
  }
  screenshot("sway-sprite-probe-open");
  point_at(20, 700);
  std::this_thread::sleep_for(2000ms);
  const auto count = burst.stop();
  std::printf("[sway] %zu pictures of the bar's window (every %.1f ms), %zu out of step, %zu without the whole bar "
              "in place\n", count.pictures, count.median_gap_ms, count.out_of_step, count.misplaced);
  EXPECT_LE(count.median_gap_ms, 25.0) << "the pictures came too far apart to see every frame";
  return count;
}

TEST_F(SpritesOnSway, TheCatsFollowTheBarFrameByFrameAsItOpensAndCloses) {
  if (!std::getenv("MEWLARK_HOOK_BIN")) GTEST_SKIP() << "MEWLARK_HOOK_BIN names the relay";
  const auto count = open_and_close(std::nullopt, "sway-out-of-step");
  if (HasFailure()) return;
  EXPECT_EQ(count.out_of_step, 0u) << count.failed;
  // sway fits the window to the bar, so the frame marker's pixel is the bar's own corner: the
  // host paints the bar back there, never a hole to the desktop.
  EXPECT_EQ(count.corner_holes, 0u) << "pictures with a hole in the bar's top-left corner";
  EXPECT_GT(count.boxes, 100u) << "no sprite box in the bar's window";
}

// Every picture of the window, fitted to the bar and resized natively as the bar opens and
// closes, shows the whole bar in its place: never aside, cut or gone. Opening resizes the window
// more than once (the panel's largest size, then the size its content takes) before the page has
// drawn at the first: the picture from before has to follow each change.
TEST_F(SpritesOnSway, EveryPictureShowsTheWholeBarInItsPlaceAsItOpensAndCloses) {
  if (!std::getenv("MEWLARK_HOOK_BIN")) GTEST_SKIP() << "MEWLARK_HOOK_BIN names the relay";
  const auto count = open_and_close(mewlark::host::testing::BarFrameRule{.min_width = 200, .max_width = 560},
                                    "sway-misplaced");
  if (HasFailure()) return;
  std::string faults;
  for (const auto& fault : count.faults) faults += fault + "\n";
  EXPECT_EQ(count.misplaced, 0u) << faults;
}

}  // namespace
