// KWin (kwin_wayland --virtual) with kitty: the session's native window found, activated and closed
// through a KWin script over D-Bus. mutter headless (GNOME's compositor) with foot: no program may
// raise or close a native window there, and the route says so instead of doing nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "compositor_support.h"
#include "mewlark/base/env.h"
#include "mewlark/platform/native_windows.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::terminal {
namespace {

using namespace std::chrono_literals;
using platform::WindowRoute;
using testing::HeadlessDesktop;
using testing::installed;
using testing::process_alive;
using testing::wait_until;

// Runs a private bus and a virtual KWin for one test. The bus has to come first, because a program
// gets the desktop's environment as it stands when it is started. A skip in SetUp also keeps the
// test body from running.
class KWinDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the installed() checks, which look the programs up through
    // platform::find_program.
    env_.set("PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    for (const char* program : {"kwin_wayland", "kitty", "dbus-daemon"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
    if (!desktop_.start_bus()) GTEST_SKIP() << "no session bus here:\n" << desktop_.log_tail("dbus");
    // Debian's kwin_wayland carries a file capability (CAP_SYS_RESOURCE) that a container without
    // it in its bounding set refuses to run; a copy carries none. KWin's own Qt platform plugin
    // is only taken by a program named kwin_wayland.
    const std::string kwin = desktop_.dir() + "/kwin_wayland";
    // The loop above has already skipped if the program is absent, so the optional holds a path
    // here.
    std::filesystem::copy_file(*installed("kwin_wayland"), kwin);
    // The fixed socket name lets the wait below recognise this compositor's socket in the runtime
    // folder.
    kwin_ = desktop_.start("kwin", {kwin, "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--socket", "wayland-kwin"});
    if (!kwin_ || !desktop_.wait_for_file("wayland-kwin", 20s))
      GTEST_SKIP() << "kwin_wayland --virtual did not start here:\n" << desktop_.log_tail("kwin");
    // Two environments are kept in step: desktop_.env() is handed to programs started from here
    // on, while env_ is what the code under test reads inside this process.
    desktop_.env()["WAYLAND_DISPLAY"] = "wayland-kwin";
    env_.set("WAYLAND_DISPLAY", "wayland-kwin");
    env_.set("XDG_RUNTIME_DIR", desktop_.dir());
    env_.set("DBUS_SESSION_BUS_ADDRESS", desktop_.env_value("DBUS_SESSION_BUS_ADDRESS"));
    env_.set("XDG_CURRENT_DESKTOP", "KDE");
    // KWin is on the bus once its scripting interface answers.
    wait_until([&] { return platform::read_desktop_facts().kwin; }, 20s);
  }

  // Members are destroyed in reverse order: scoped_env_ goes before the env_ it refers to, and
  // desktop_ ends its programs last.
  HeadlessDesktop desktop_;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  pid_t kwin_ = 0;
};

TEST_F(KWinDesktop, ActivatesAndClosesTheStampedKittyWindowThroughAScript) {
  const auto facts = platform::read_desktop_facts();
  // SetUp ignores whether its wait for KWin ran out, so a timeout shows up here, with KWin's log.
  ASSERT_TRUE(facts.kwin) << desktop_.log_tail("kwin");
  ASSERT_EQ(platform::native_window_route(facts), WindowRoute::KWin);
  auto route = platform::native_windows_for(facts);

  // Turning off the close confirmation lets a close request end kitty without a question, and the
  // long sleep keeps its window open until then.
  auto kitty = [&](const std::string& log, const std::string& title) {
    return desktop_.start(log, {"kitty", "-o", "linux_display_server=wayland", "-o", "confirm_os_window_close=0", "-T", title,
                                "sleep", "600"});
  };
  const pid_t agent = kitty("kitty-agent", "claude [mk-abcdef12]");
  ASSERT_TRUE(agent);
  // The agent's window must be listed before the second kitty starts, so that "notes" opens later
  // and takes the focus from it.
  ASSERT_TRUE(wait_until([&] { auto l = route->list(); return l && l->size() == 1; }, 20s)) << desktop_.log_tail("kitty-agent");
  const pid_t other = kitty("kitty-other", "notes");
  ASSERT_TRUE(other);
  std::vector<platform::NativeWindow> windows;
  // Waiting for "notes" to hold the focus gives the activation below something to change; with the
  // agent's window already in front it would prove nothing.
  ASSERT_TRUE(wait_until(
      [&] {
        auto l = route->list();
        if (l) windows = *l;
        return windows.size() == 2 && std::any_of(windows.begin(), windows.end(), [](const auto& w) {
                 return w.title == "notes" && w.focused;
               });
      },
      20s))
      << desktop_.log_tail("kitty-other");

  // The chain pairs 4242, which is not a process this test started, with kitty's own pid; the
  // stamp is the part of the title that only the agent's window carries.
  auto found = testing::session_window(*route, {{4242, static_cast<platform::Pid>(agent)}, "[mk-abcdef12]"});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->window.pid, static_cast<platform::Pid>(agent));
  EXPECT_EQ(found->window.app_id, "kitty");
  EXPECT_FALSE(found->window.focused);

  auto activated = route->activate(found->window);
  ASSERT_TRUE(activated) << activated.error();
  auto now = route->list();
  ASSERT_TRUE(now);
  // Compares both ways: the agent's window must have gained the focus and "notes" must have lost
  // it.
  for (const auto& w : *now) EXPECT_EQ(w.focused, w.id == found->window.id) << w.title;

  ASSERT_TRUE(route->close(found->window));
  // process_alive also reaps the child; an ended but unreaped kitty would still answer signal 0
  // and look alive.
  EXPECT_TRUE(wait_until([&] { return !process_alive(agent); }, 10s)) << "kitty did not close";
  EXPECT_TRUE(process_alive(other));

  // found still holds the id of the closed window, so this checks that a stale window gives an
  // error and not a silent success.
  auto again = route->activate(found->window);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the window is gone");
}

TEST(GnomeDesktop, SaysPlainlyThatNoProgramMayRaiseOrCloseANativeWindow) {
  for (const char* program : {"mutter", "foot", "dbus-daemon"})
    if (!installed(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  HeadlessDesktop desktop;
  if (!desktop.start_bus()) GTEST_SKIP() << "no session bus here:\n" << desktop.log_tail("dbus");
  const pid_t mutter = desktop.start("mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                                "1280x800", "--wayland-display", "wayland-mutter"});
  if (!mutter || !desktop.wait_for_file("wayland-mutter", 20s))
    GTEST_SKIP() << "mutter --headless did not start here:\n" << desktop.log_tail("mutter");
  // Set only once mutter's socket exists, and before foot starts, since foot takes its display
  // from this map.
  desktop.env()["WAYLAND_DISPLAY"] = "wayland-mutter";
  const pid_t foot = desktop.start("foot", {"foot", "-T", "claude [mk-abcdef12]", "sleep", "600"});
  ASSERT_TRUE(foot);

  // Started outside the desktop's session: only the bus tells that this is GNOME's compositor.
  FakeEnv env{{"WAYLAND_DISPLAY", "wayland-mutter"},
              {"XDG_RUNTIME_DIR", desktop.dir()},
              {"DBUS_SESSION_BUS_ADDRESS", desktop.env_value("DBUS_SESSION_BUS_ADDRESS")}};
  // Installed only now, so the installed() checks above ran without this environment, which has no
  // PATH entry.
  ScopedEnv scoped{env};
  platform::DesktopFacts facts;
  // The lambda stores each reading in facts, so the checks below use the same reading that ended
  // the wait.
  ASSERT_TRUE(wait_until([&] { return (facts = platform::read_desktop_facts()).gnome; }, 20s)) << desktop.log_tail("mutter");
  EXPECT_FALSE(facts.kwin);
  ASSERT_EQ(platform::native_window_route(facts), WindowRoute::Gnome);
  auto route = platform::native_windows_for(facts);
  const std::string refusal = "GNOME does not let other programs raise or close this window";
  // foot's window fits this query by both pid and title, yet the answer must be the refusal and
  // not a "not found" message.
  auto found = testing::session_window(*route, {{static_cast<platform::Pid>(foot)}, "[mk-abcdef12]"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), refusal);
  // No window could be obtained from the route, so one is made by hand with foot's real pid; the
  // two calls must refuse it with the same text.
  auto activated = route->activate({.id = "1", .pid = static_cast<platform::Pid>(foot)});
  auto closed = route->close({.id = "1", .pid = static_cast<platform::Pid>(foot)});
  ASSERT_FALSE(activated);
  ASSERT_FALSE(closed);
  EXPECT_EQ(activated.error(), refusal);
  EXPECT_EQ(closed.error(), refusal);
  // A close that fell back to signalling the pid would have returned an error and still ended
  // foot; this rules that out.
  EXPECT_TRUE(process_alive(foot));
}

}  // namespace
}  // namespace mewlark::terminal
