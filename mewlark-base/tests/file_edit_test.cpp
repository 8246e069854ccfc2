// Replacing a file only while it still holds what was read: a save made in between is never
// overwritten.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "mewlark/base/fs.h"
#include "mewlark/base/replace_check_fake.h"

namespace mewlark {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own under the system's temporary folder; two random numbers in
// the name keep runs at the same time apart.
class FileEdit : public ::testing::Test {
 protected:
  FileEdit() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("mewlark-file-edit-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~FileEdit() override {
    // With an error_code a failed removal is ignored. The throwing overload could end the process,
    // as destructors are noexcept by default.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The unnamed stream closes at the end of the statement, so the text is flushed before the code
  // under test reads the file.
  void put(const std::string& text) { std::ofstream(target(), std::ios::binary | std::ios::trunc) << text; }
  fs::path target() const { return dir_ / "settings.json"; }
  // Nothing but the target in the folder: no temporary file is left behind.
  size_t files() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++count;
    return count;
  }
  fs::path dir_;
};

TEST_F(FileEdit, ReplacesOnlyWhatIsStillAsRead) {
  struct Case {
    const char* name;
    std::optional<std::string> at_read;   // none: no file when it was read
    std::optional<std::string> at_check;  // what stands there just before the rename (none: gone)
    bool replaced;
  };
  const Case cases[] = {
      {"unchanged", "{\"a\":1}", "{\"a\":1}", true},
      {"still missing", std::nullopt, std::nullopt, true},
      {"saved with other text", "{\"a\":1}", "{\"a\":2}", false},
      {"saved with the same size", "{\"a\":1}", "{\"b\":1}", false},
      {"created meanwhile", std::nullopt, "{}", false},
      {"removed meanwhile", "{\"a\":1}", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a file. Removing a missing one is no error, so the first
    // pass works too.
    fs::remove(target());
    if (c.at_read) put(*c.at_read);
    auto read = read_for_edit(target(), 1024);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.at_read);
    // Plays the other program: the callback runs within the replace call, after the read, and
    // leaves the folder as at_check says. The same-size case swaps one 7-byte text for another, so
    // comparing sizes alone would miss it.
    ScopedBeforeReplaceCheck meanwhile([&](const fs::path& path) {
      EXPECT_EQ(path, target());
      fs::remove(target());
      if (c.at_check) put(*c.at_check);
    });
    auto done = replace_file_if_unchanged(target(), *read, "ours");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done == Replaced::Done, c.replaced);
    auto now = read_for_edit(target(), 1024);
    EXPECT_EQ(*now, c.replaced ? std::optional<std::string>("ours") : c.at_check);
    // A temporary file left after a refusal would raise the count, for example to 1 where the
    // target was removed meanwhile.
    EXPECT_EQ(files(), now->has_value() ? 1u : 0u);

    // Removal follows the same rule.
    fs::remove(target());
    if (c.at_read) put(*c.at_read);
    // The callback is still installed, so the removal meets the same change between read and
    // check. With nothing read and nothing there, it still reports Done.
    auto removed = remove_file_if_unchanged(target(), *read);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed == Replaced::Done, c.replaced);
    EXPECT_EQ(fs::exists(target()), !c.replaced && c.at_check.has_value());
  }
}

TEST_F(FileEdit, ReadForEditRefusesWhatIsNotARegularFile) {
  // A missing file is a successful read holding no text, which keeps it apart from the refusals
  // below.
  EXPECT_EQ(read_for_edit(target(), 1024).value(), std::optional<std::string>());
  fs::create_directory(target());
  EXPECT_FALSE(read_for_edit(target(), 1024));
  fs::remove(target());
  // Size is a ground for refusal as well: 2048 bytes exceed the limit of 1024.
  put(std::string(2048, 'x'));
  EXPECT_FALSE(read_for_edit(target(), 1024));
}

}  // namespace
}  // namespace mewlark
