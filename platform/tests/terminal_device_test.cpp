// Writes to another program's terminal never wait for its reader and never leave the terminal
// inside a sequence: a terminal whose reader has fallen behind takes a sequence whole, or not at
// all, or in part with the rest following ahead of anything written after it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "mewlark/platform/consoles.h"

namespace mewlark::platform {
namespace {

// A pseudo-terminal in raw mode whose reader (the master side) reads only when told.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string device;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    device = ::ptsname(master);
    slave = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  // Writes filler in 64-byte pieces until `limit` bytes went or the terminal takes no more.
  size_t fill(size_t limit = SIZE_MAX) {
    const std::string piece(64, 'f');
    size_t total = 0;
    while (total < limit) {
      const size_t want = std::min(piece.size(), limit - total);
      const ssize_t n = ::write(slave, piece.data(), want);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < want) break;
    }
    return total;
  }
  // Everything the terminal was given, read until `done` holds for it (at most three seconds).
  template <class Done>
  std::string read_until(Done done) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (bool first = true; first || (!done(all) && std::chrono::steady_clock::now() < until); first = false) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0)
        all.append(buffer, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return all;
  }
};

const std::string kTitle = "\x1b]0;" + std::string(60, 't') + "\x07";
const std::string kPop = "\x1b[23;0t";

TEST(TerminalDevice, AFullTerminalTakesNothing) {
  Pty pty;
  ASSERT_FALSE(pty.device.empty());
  const size_t filled = pty.fill();
  size_t written = 99;
  EXPECT_EQ(write_terminal_device(pty.device, kTitle, &written), TerminalDeviceWrite::Busy);
  EXPECT_EQ(written, 0u);
  std::string got = pty.read_until([&](const std::string& all) { return all.size() >= filled; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  got += pty.read_until([](const std::string&) { return true; });
  EXPECT_EQ(got, std::string(filled, 'f')) << "a part of the sequence reached the terminal";
}

// What puts a title back after a mark must reach a terminal that took the mark, also when the
// terminal takes no output at that moment (stopped with its buffer full): it follows once the
// terminal reads again, and the caller never waits for that.
TEST(TerminalDevice, WhatUndoesAWriteFollowsOnceAFullTerminalReadsAgain) {
  Pty pty;
  ASSERT_FALSE(pty.device.empty());
  auto device = HeldTerminalDevice::open(pty.device);
  ASSERT_TRUE(device);
  ASSERT_EQ(device->write(kTitle), TerminalDeviceWrite::Written);
  size_t filled = pty.fill();
  // The last room may take a few bytes only: filled to the last byte.
  while (::write(pty.slave, "f", 1) == 1) ++filled;
  ASSERT_EQ(device->write(kPop), TerminalDeviceWrite::Busy) << "the terminal still took output";
  EXPECT_EQ(device->write_or_follow(kPop), TerminalDeviceWrite::Written);
  const std::string expected = kTitle + std::string(filled, 'f') + kPop;
  const std::string got = pty.read_until([&](const std::string& all) { return all.size() >= expected.size(); });
  EXPECT_EQ(got, expected);
}

TEST(TerminalDevice, ASequenceTakenInPartIsFinishedAheadOfWhatIsWrittenAfterIt) {
  // How much a fresh terminal takes before it is full varies a little with the kernel's own
  // timing: each try leaves a little less room than the title needs, until one takes a part.
  bool partial = false;
  for (int attempt = 0; attempt < 60 && !partial; ++attempt) {
    size_t capacity = 0;
    {
      Pty twin;
      capacity = twin.fill();
    }
    Pty pty;
    ASSERT_FALSE(pty.device.empty());
    const size_t room = 1 + static_cast<size_t>(attempt) % (kTitle.size() - 1);
    const size_t filled = pty.fill(capacity > room ? capacity - room : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto device = HeldTerminalDevice::open(pty.device);
    ASSERT_TRUE(device);
    size_t written = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = device->write(kTitle, &written);
    if (written == 0 || written == kTitle.size()) continue;
    partial = true;
    // The caller is held only for a moment, and a later write goes behind the rest.
    EXPECT_EQ(outcome, TerminalDeviceWrite::Written);
    EXPECT_EQ(device->write(kPop), TerminalDeviceWrite::Written);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    device.reset();
    const std::string got = pty.read_until([&](const std::string& all) { return all.size() >= filled + kTitle.size() + kPop.size(); });
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(0, filled), std::string(filled, 'f'));
    EXPECT_EQ(got.substr(filled), kTitle + kPop) << "written " << written << " of " << kTitle.size() << " at first";
  }
  if (!partial) GTEST_SKIP() << "the terminal never took a part of the sequence";
}

}  // namespace
}  // namespace mewlark::platform
