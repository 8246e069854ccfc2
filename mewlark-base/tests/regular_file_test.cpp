// Opening a file of an agent's folder: a regular file only, never through a link, never waiting,
// and never read past the size it had when it was opened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mewlark/base/fs.h"
#include "mewlark/base/own_file.h"
#include "mewlark/base/text.h"

namespace mewlark {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  RegularFileTest() {
    char pattern[] = "/tmp/mewlark-regular-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~RegularFileTest() override { fs::remove_all(dir_); }
  fs::path put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(RegularFileTest, RefusesLinksPipesDevicesAndFoldersWithoutWaiting) {
  const fs::path plain = put("plain.jsonl", "one\n");
  fs::create_symlink(plain, dir_ / "link.jsonl");
  fs::create_symlink("/dev/zero", dir_ / "zero.jsonl");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jsonl").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* error;  // nullptr: opened
  };
  const Case cases[] = {
      {"plain.jsonl", nullptr},
      {"link.jsonl", "Too many levels of symbolic links (os error 40)"},
      {"zero.jsonl", "Too many levels of symbolic links (os error 40)"},
      {"pipe.jsonl", "not a regular file"},
      {".", "not a regular file"},
      {"missing.jsonl", "No such file or directory (os error 2)"},
  };
  ::alarm(30);  // a hang ends the test run instead of stalling it
  for (const Case& c : cases) {
    auto file = RegularFile::open(dir_ / c.name);
    if (!c.error) {
      ASSERT_TRUE(file) << c.name << ": " << file.error();
      EXPECT_EQ(file->size(), 4u);
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error(), c.error) << c.name;
    }
  }
  auto device = RegularFile::open("/dev/zero");
  ::alarm(0);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "not a regular file");
}

TEST_F(RegularFileTest, ReadsStopAtTheSizeSeenAtTheOpenAndTailsStartAtALine) {
  const fs::path path = put("grows.jsonl", "first line\nsecond\nthird\n");
  auto file = RegularFile::open(path);
  ASSERT_TRUE(file);
  std::ofstream(path, std::ios::binary | std::ios::app) << "written later\n";
  EXPECT_EQ(file->read_at(0, 1 << 20), "first line\nsecond\nthird\n");
  EXPECT_EQ(file->read_at(18, 100), "third\n");
  EXPECT_EQ(file->read_at(100, 100), "");

  struct Case {
    size_t window;
    const char* tail;
  };
  // The window's cut first line is left out; a window that starts right after a line feed keeps
  // its first line.
  const Case cases[] = {{100, "first line\nsecond\nthird\n"}, {10, "third\n"}, {13, "second\nthird\n"},
                        {12, "third\n"}, {3, ""}};
  for (const Case& c : cases) EXPECT_EQ(file->tail_lines(c.window), c.tail) << c.window;
}

// Our own small files (nonce, usage, diagnostics): whatever lies in their place gives an answer
// at once, and only a missing file counts as absent.
TEST_F(RegularFileTest, AnOwnFileIsReadWholeWithinItsCapAndAnythingElseIsRefusedAtOnce) {
  put("nonce", "0123456789abcdef\n");
  put("at-cap", std::string(64, 'x'));
  put("over-cap", std::string(65, 'x'));
  fs::create_symlink(dir_ / "nonce", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  {
    // A terabyte that takes no room on disk.
    const int fd = ::open((dir_ / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::optional<std::string> content;  // when read
    const char* error;                    // when refused
  };
  const Case cases[] = {
      {"nonce", "0123456789abcdef\n", nullptr},
      {"at-cap", std::string(64, 'x'), nullptr},
      {"missing", std::nullopt, nullptr},
      {"over-cap", std::nullopt, "larger than the 64 byte limit (65 bytes)"},
      {"sparse", std::nullopt, "larger than the 64 byte limit (1099511627776 bytes)"},
      {"link", std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"zero", std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"pipe", std::nullopt, "not a regular file"},
      {"folder", std::nullopt, "not a regular file"},
  };
  ::alarm(30);  // a hang ends the test run instead of stalling it
  for (const Case& c : cases) {
    auto read = read_own_file(dir_ / c.name, 64, "mewlark_test");
    if (c.error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, c.content) << c.name;
    }
  }
  ::alarm(0);
}

TEST(TextLines, LinesThatAreNotUtf8AreLeftOut) {
  EXPECT_EQ(without_invalid_utf8_lines("a\n\xff\nb\xc3\xa9\n\xe2\x82"), "a\nb\xc3\xa9\n");
  EXPECT_EQ(without_invalid_utf8_lines("all fine\nhere"), "all fine\nhere");
}

}  // namespace
}  // namespace mewlark
