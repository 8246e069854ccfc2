// GNOME Terminal's server as the platform reaches it, against the real gnome-terminal-server on a
// private session bus: reached only as the server of its own tabs, its tabs listed with their
// titles and the one shown, and the tab asked for shown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "mewlark/base/env.h"
#include "mewlark/base/env_fake.h"
#include "mewlark/platform/gnome_terminal_bus_linux.h"
#include "mewlark/platform/process_table.h"
#include "temp_dir.h"
#include "x11_support.h"

namespace mewlark::terminal {
namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Writes a title to a tab's terminal, as a program in it would.
void set_title(platform::Pid pid, const std::string& title) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const std::string osc = "\x1b]0;" + title + "\x07";
  ASSERT_EQ(::write(fd, osc.data(), osc.size()), static_cast<ssize_t>(osc.size()));
  ::close(fd);
}

TEST(GnomeTerminalServer, IsReachedOnlyAsItsTabsServerAndShowsTheTabAsked) {
  MK_REQUIRE_X11();
  for (const char* program : {"gnome-terminal", "dbus-run-session", "gdbus", "xprop"})
    if (!testing::have_program(program)) GTEST_SKIP() << "no " << program;
  mewlark::testing::TempDir dir("mk-gnome-terminal");
  const auto file = [&](const char* name) { return (dir.path() / name).string(); };
  // A bus of its own with the server on it, one window of two tabs: the second opened from the
  // first (so in its window) and shown.
  {
    std::ofstream script(file("run.sh"));
    // GTK programs take the accessibility bus the display names before they ask their session
    // bus: a bus an earlier test's session left named there is gone.
    script << "xprop -root -remove AT_SPI_BUS\n"
           << "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " << file("bus") << "\n"
           << "/usr/libexec/gnome-terminal-server --app-id org.gnome.Terminal &\n"
           << "gdbus wait --session --timeout 20 org.gnome.Terminal || exit 1\n"
           << "gnome-terminal --window -- sh -c 'echo $$ > " << file("first.tmp") << "; mv " << file("first.tmp") << " "
           << file("first") << "; exec sleep 600'\n"
           << "while [ ! -s " << file("first") << " ]; do sleep 0.05; done\n"
           << "eval \"$(tr '\\0' '\\n' < /proc/$(cat " << file("first")
           << ")/environ | grep '^GNOME_TERMINAL_' | sed 's/^/export /')\"\n"
           << "gnome-terminal --tab -- sh -c 'echo $$ > " << file("second.tmp") << "; mv " << file("second.tmp")
           << " " << file("second") << "; exec sleep 600'\n"
           << "exec sleep 600\n";
  }
  testing::Child session({"env", "LANG=C.UTF-8", "dbus-run-session", "--", "sh", file("run.sh")}, true);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file("second")); }, std::chrono::seconds(30)))
      << "GNOME Terminal did not open its two tabs";
  const platform::Pid first = std::stoul(read_file(file("first")));
  const platform::Pid second = std::stoul(read_file(file("second")));
  const auto& table = platform::process_table();
  const auto server_entry = table.entry(first);
  ASSERT_TRUE(server_entry);
  const platform::Pid server = server_entry->parent_pid;
  const auto service = table.environment_variable(first, "GNOME_TERMINAL_SERVICE");
  const auto screen = table.environment_variable(first, "GNOME_TERMINAL_SCREEN");
  const auto other_screen = table.environment_variable(second, "GNOME_TERMINAL_SCREEN");
  ASSERT_TRUE(service && screen && other_screen);
  EXPECT_TRUE(platform::is_gnome_terminal_screen_path(*screen)) << *screen;
  FakeEnv env{{"DBUS_SESSION_BUS_ADDRESS", read_file(file("bus"))}};
  ScopedEnv scoped_env{env};
  platform::LinuxGnomeTerminalBus bus;

  struct Refusal {
    const char* name;
    std::string service;
    platform::Pid pid;
    bool unreachable;
    const char* text;
  };
  const Refusal refusals[] = {
      {"the name belongs to another process", *service, server + 1, false, "not to GNOME Terminal"},
      {"nobody owns the name", ":1.4242", server, true, "nobody owns :1.4242"},
      {"not a name at all", "org..gnome", server, false, "is not a D-Bus name"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = bus.connect(r.service, r.pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().unreachable, r.unreachable);
    EXPECT_NE(refused.error().text.find(r.text), std::string::npos) << refused.error().text;
  }

  // The server starts its accessibility bus a moment after its first window.
  auto reached = bus.connect(*service, server);
  wait_until([&] { return (reached = bus.connect(*service, server)).has_value(); }, std::chrono::seconds(20));
  ASSERT_TRUE(reached) << reached.error().text;
  auto& gt = **reached;
  EXPECT_EQ(gt.has_screen(*screen), true);
  EXPECT_EQ(gt.has_screen(*other_screen), true);
  EXPECT_EQ(gt.has_screen("/org/gnome/Terminal/screen/00000000_0000_0000_0000_000000000000"), false);

  set_title(first, "first tab");
  set_title(second, "second tab");
  std::vector<platform::GnomeTerminalWindow> windows;
  const auto listed = [&](size_t shown, const char* title) {
    return wait_until(
        [&] {
          auto now = gt.windows();
          if (!now) return false;
          windows = *now;
          return windows.size() == 1 && windows[0].tabs.size() == 2 && windows[0].title == title &&
                 windows[0].tabs[0].title == "first tab" && windows[0].tabs[1].title == "second tab" &&
                 windows[0].tabs[shown].selected && !windows[0].tabs[1 - shown].selected;
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(listed(1, "second tab")) << (windows.empty() ? "no window" : windows[0].title);
  ASSERT_TRUE(gt.show_tab(0, 0));
  EXPECT_TRUE(listed(0, "first tab")) << (windows.empty() ? "no window" : windows[0].title);
  EXPECT_FALSE(gt.show_tab(3, 0)) << "a window the listing does not have";
}

}  // namespace
}  // namespace mewlark::terminal
