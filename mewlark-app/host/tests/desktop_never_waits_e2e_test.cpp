// The real mewlark-app on X11 without a compositor (openbox alone), where each frame that opens or
// closes the bar changes its window's shape and the window manager's frame around it: while the
// app is stopped (SIGSTOP) at random moments of those frames, or slowed by bursts of stops, and
// while its link to the X server is as slow as a remote one, another X client is answered within
// a second every time. An app that held the server across a wait of its own would freeze every
// other program on the desktop for as long as it stood still.
//
// Run through scripts/with-desktop.sh with MEWLARK_NO_COMPOSITOR=1 and MEWLARK_APP_BIN set.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "slow_x_link.h"
#include "x11_probe.h"
#include "x11_support.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mewlark::host::testing::eventually;
using mewlark::host::testing::FileChild;
using mewlark::host::testing::SlowXLink;
using mewlark::host::testing::user_folders_env;
using Clock = std::chrono::steady_clock;

// Another program on the desktop: its own connection, asking the server a question (a round trip)
// every 20 ms on a thread of its own, and keeping the longest wait for an answer.
class OtherClient {
 public:
  OtherClient() {
    thread_ = std::thread([this] {
      Display* display = XOpenDisplay(nullptr);
      if (!display) return;
      connected_ = true;
      while (!stop_) {
        const auto asked = Clock::now();
        XSync(display, False);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        longest_ms_ = std::max<long>(longest_ms_, waited.count());
        if (waited >= 1s) ++late_;
        ++answers_;
        std::this_thread::sleep_for(20ms);
      }
      XCloseDisplay(display);
    });
  }
  ~OtherClient() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return connected_; }
  long longest_ms() const { return longest_ms_; }
  int late() const { return late_; }
  int answers() const { return answers_; }

 private:
  std::atomic<bool> stop_{false}, connected_{false};
  std::atomic<long> longest_ms_{0};
  std::atomic<int> late_{0}, answers_{0};
  std::thread thread_;
};

struct LinkCase {
  const char* name;
  std::chrono::microseconds one_way;  // 0: the app's own connection, straight to the server
};
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class TheDesktopNeverWaits : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    const char* app = std::getenv("MEWLARK_APP_BIN");
    if (!std::getenv("DISPLAY") || !app) GTEST_SKIP() << "no display, or MEWLARK_APP_BIN is not set";
    if (!desk_.ok()) GTEST_SKIP() << "no X server";
    if (XGetSelectionOwner(desk_.display(), XInternAtom(desk_.display(), "_NET_WM_CM_S0", False)) != None) {
      GTEST_SKIP() << "a compositor runs: the bar's window keeps its shape";
    }
    app_bin_ = app;
    root_ = fs::temp_directory_path() / fmt::format("mewlark-never-waits-{}-{}", ::getpid(), GetParam().name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ec);
  }

  // The bar: the app's viewable window without a title.
  std::optional<Window> bar_of(pid_t pid) {
    for (Window w : desk_.client_windows_of(pid)) {
      if (desk_.title(w).empty() && desk_.is_mapped(w)) return w;
    }
    return std::nullopt;
  }
  // How wide the bar is drawn: the width of the window's bounding shape, which follows the bar
  // each frame paints (0 while it has none).
  int drawn_width(Window bar) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(desk_.display(), bar, ShapeBounding, &count, &ordering);
    int left = INT32_MAX, right = 0;
    for (int i = 0; i < count; ++i) {
      left = std::min<int>(left, rects[i].x);
      right = std::max<int>(right, rects[i].x + rects[i].width);
    }
    if (rects) XFree(rects);
    return count > 0 ? right - left : 0;
  }

  // The pointer moved there as a person moves it (motion the bar's page hears).
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(desk_.display(), -1, x, y, 0);
    XSync(desk_.display(), False);
  }

  mewlark::testing::X11Probe desk_;
  std::string app_bin_;
  fs::path root_;
};

// What each process of the test's desktop is doing, from /proc: its state and the kernel function
// it waits in.
std::string processes_now() {
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = mewlark::host::testing::file_text(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string state;
    std::istringstream status(mewlark::host::testing::file_text(entry.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State:")) state = line.substr(7);
    out += fmt::format("  {} {} [{}] waits in {}\n", name, comm, state,
                       mewlark::host::testing::file_text(entry.path() / "wchan"));
  }
  return out;
}

// A round trip of the test's own that never comes back (the server held by a client that stands
// still) would otherwise be ended from outside with nothing said: before the test's time is out
// this names the hang and what every process was doing, and ends the run as failed. It stands
// down when the program ends.
class HangWatch {
 public:
  explicit HangWatch(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
      std::cout << "the test made no end in " << limit.count() << " s; its processes:\n" << processes_now() << std::endl;
      std::_Exit(1);
    });
  }
  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST_P(TheDesktopNeverWaits, AnotherClientIsAnsweredWhileTheAppStandsStillInTheBarsFrames) {
  // Both cases (about 20 s and 60 s here, two or three times that on a loaded machine) must end
  // within the test's 300 s; one watch, from the first case on, speaks before that.
  static HangWatch watch(270s);
  std::optional<SlowXLink> link;
  if (GetParam().one_way.count() > 0) {
    link.emplace(std::getenv("DISPLAY"), GetParam().one_way);
    ASSERT_TRUE(link->ok()) << "no display number free for the slow link";
  }
  FileChild::EnvChanges env = user_folders_env(root_);
  if (link) env["DISPLAY"] = link->display();
  FileChild app(app_bin_, {}, env, "/dev/null", root_ / "app.out", root_ / "app.err");
  ASSERT_TRUE(app.started());
  const pid_t pid = app.pid();
  std::optional<Window> bar;
  ASSERT_TRUE(eventually([&] { return (bar = bar_of(pid)).has_value(); }, 45s)) << "the bar never showed";
  std::cout << "the bar's window is up" << std::endl;
  // The page has drawn the pill: the window is cut to it.
  ASSERT_TRUE(eventually([&] { const int w = drawn_width(*bar); return w > 0 && w < 300; }, 45s))
      << "the bar's window was never cut to the pill";
  XWindowAttributes where{};
  ASSERT_TRUE(XGetWindowAttributes(desk_.display(), *bar, &where));
  int bar_x = 0, bar_y = 0;
  Window child = 0;
  XTranslateCoordinates(desk_.display(), *bar, desk_.root(), 0, 0, &bar_x, &bar_y, &child);
  const int centre = bar_x + where.width / 2;

  const unsigned seed = std::random_device{}();
  // Flushed at once, as every line of progress below: if the test is ended from outside, its log
  // still says how far it came.
  std::cout << "the bar is drawn; random moments from seed " << seed << std::endl;
  std::mt19937 random(seed);
  const auto some_moment = [&] { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 900)(random)); };
  // The app stands still for a while; it always goes on (a stop left would hang the desktop of
  // the tests after this one as well, were it holding the server).
  const auto stand_still = [&](std::chrono::milliseconds how_long) {
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(how_long);
    ::kill(pid, SIGCONT);
  };
  // A slow app: short stops, over and over.
  const auto stutter = [&] {
    for (int i = 0; i < 12; ++i) {
      stand_still(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 80)(random)));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(random)));
    }
  };

  OtherClient other;
  ASSERT_TRUE(eventually([&] { return other.connected(); }, 5s));
  int opened = 0, closed = 0;
  for (int cycle = 0; cycle < 6; ++cycle) {
    SCOPED_TRACE(fmt::format("hover cycle {}", cycle + 1));
    // Odd cycles stand still once at a random moment of the frames; even ones stutter through them.
    const auto disturb = [&] {
      if (cycle % 2 == 0) {
        std::this_thread::sleep_for(some_moment());
        stand_still(1500ms);
      } else {
        stutter();
      }
    };
    move_pointer(centre, bar_y + 15);
    disturb();
    // A hand on the bar keeps moving a little.
    int nudge = 1;
    const bool open =
        eventually([&] { move_pointer(centre + (nudge = -nudge), bar_y + 15); return drawn_width(*bar) >= 400; }, 20s);
    opened += open;
    move_pointer(5, 1000);
    disturb();
    const bool shut = eventually([&] { const int w = drawn_width(*bar); return w > 0 && w < 300; }, 20s);
    closed += shut;
    std::cout << fmt::format("cycle {}: {}, {}; the other client's longest wait so far {} ms", cycle + 1,
                             open ? "opened" : "did not open", shut ? "closed" : "did not close", other.longest_ms())
              << std::endl;
    // A bar that stopped following the pointer says what it has to say at once (and six cycles of
    // waiting for it would outlast the test's time).
    if (!open || !shut || app.exit_code()) break;
  }
  other.stop();
  std::cout << fmt::format("{} answers to another client, the longest after {} ms; {} opened and {} closed\n",
                           other.answers(), other.longest_ms(), opened, closed);
  EXPECT_EQ(other.late(), 0) << "another client waited " << other.longest_ms() << " ms for the X server";
  // The stops came while the bar's frames changed its shape.
  EXPECT_EQ(opened, 6);
  EXPECT_EQ(closed, 6);
  EXPECT_FALSE(app.exit_code()) << "the app ended: see " << root_ / "app.err";
}

INSTANTIATE_TEST_SUITE_P(Link, TheDesktopNeverWaits,
                         ::testing::Values(LinkCase{"Local", 0us}, LinkCase{"RoundTrip25ms", 12500us}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
