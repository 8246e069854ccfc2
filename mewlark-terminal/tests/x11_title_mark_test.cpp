// The mark an action writes into a session's terminal title goes again when the action is done,
// also when the terminal was stopped (SIGSTOP) with its output buffer full at that moment: it
// takes nothing then, and what puts its title back must follow once it runs again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mewlark/platform/consoles.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/platform/windows.h"
#include "temp_dir.h"
#include "x11_support.h"

namespace mewlark::terminal {
namespace {

// Writes filler to the terminal without waiting until it takes no more (at most `limit` bytes).
size_t fill_terminal(const std::string& device, size_t limit = 64u << 20) {
  const int fd = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  // Large pieces first, then small ones: the last room a terminal has may take a few bytes only.
  size_t total = 0;
  for (size_t size : {4096, 64, 1}) {
    const std::string piece(size, 'f');
    while (total < limit) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

TEST(X11TitleMark, XfceTerminalStoppedWithAFullBufferGetsItsTitleBack) {
  MK_REQUIRE_X11();
  if (!testing::have_program("xfce4-terminal")) GTEST_SKIP() << "no xfce4-terminal";
  const mewlark::testing::TempDir folder("mk-mark");
  const std::filesystem::path& dir = folder.path();
  const std::string tty_file = (dir / "tty").string();
  std::ofstream(dir / "run.sh") << "printf '\\033]0;notes before the mark\\007'\n"
                                   "tty > '" + tty_file + ".part' && mv '" + tty_file + ".part' '" + tty_file + "'\n"
                                   "stty raw -echo\n"
                                   "exec sleep 600\n";
  testing::Child terminal({"xfce4-terminal", "--disable-server", "-x", "sh", (dir / "run.sh").string()}, true);
  ASSERT_GT(terminal.pid(), 0);
  std::string device;
  ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(std::ifstream(tty_file) >> device); },
                                  std::chrono::seconds(30)));
  std::optional<platform::WindowHandle> window;
  ASSERT_TRUE(testing::eventually(
      [&] { return (window = platform::find_window_by_title_marker("notes before the mark")).has_value(); },
      std::chrono::seconds(30)));
  auto& ws = platform::windows();
  const auto title = [&] { return ws.window_title(*window).value_or(""); };

  auto held = platform::HeldTerminalDevice::open(device);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->write("\x1b[22;0t\x1b]0;[mk-abcdef12] 1234abcd\x07"), platform::TerminalDeviceWrite::Written);
  ASSERT_TRUE(testing::eventually([&] { return title().find("[mk-abcdef12]") != std::string::npos; })) << title();

  ASSERT_EQ(::kill(static_cast<pid_t>(terminal.pid()), SIGSTOP), 0);
  ASSERT_TRUE(testing::eventually([&] {
    const auto groups = platform::process_table().groups(static_cast<platform::Pid>(terminal.pid()));
    return groups && groups->stopped;
  }));
  // The kernel hands what was written on to the terminal's reader side in steps, which can make
  // room again for a moment: filled until a pause leaves no room.
  EXPECT_GT(fill_terminal(device), 0u);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (fill_terminal(device) == 0) break;
  }
  const std::string pop = "\x1b[23;0t";
  ASSERT_EQ(held->write(pop), platform::TerminalDeviceWrite::Busy) << "the stopped terminal still took output";
  EXPECT_EQ(held->write_or_follow(pop), platform::TerminalDeviceWrite::Written);
  ASSERT_EQ(::kill(static_cast<pid_t>(terminal.pid()), SIGCONT), 0);

  EXPECT_TRUE(testing::eventually([&] { return title().find("notes before the mark") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << title();
  EXPECT_EQ(title().find("[mk-"), std::string::npos) << title();
}

}  // namespace
}  // namespace mewlark::terminal
