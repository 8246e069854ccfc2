#include <gtest/gtest.h>
#include <unistd.h>

#include "mewlark/base/env.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"

namespace mewlark {
namespace {

struct DirCase {
  std::vector<std::pair<std::string, std::string>> vars;
  std::string expected;
};

TEST(Paths, LocalAppDataDirFollowsTheVariableOrder) {
  const std::vector<DirCase> cases = {
      {{{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/l"},
      {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/AppData/Local"},
      // Empty values count as absent, so nothing lands relative to the working directory.
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}}, "/u/AppData/Local"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", ""}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
  };
  for (const auto& c : cases) {
    FakeEnv fake;
    for (const auto& [k, v] : c.vars) fake.set(k, v);
    ScopedEnv scope(fake);
    EXPECT_EQ(local_app_data_dir().string(), c.expected) << c.expected;
  }
}

TEST(Paths, DerivedFoldersAndProfile) {
  FakeEnv fake{{"USERPROFILE", "/u"}, {"HOME", "/h"}};
  ScopedEnv scope(fake);
  EXPECT_EQ(logs_dir().string(), "/u/AppData/Local/Mewlark/logs");
  EXPECT_EQ(debug_flag_path().string(), "/u/AppData/Local/Mewlark/logs/debug_mode.flag");
  EXPECT_EQ(session_nonce_path().string(), "/u/AppData/Local/Mewlark/runtime/session.nonce");
  EXPECT_EQ(user_profile_dir().string(), "/u");
  fake.set("USERPROFILE", "");
  EXPECT_EQ(user_profile_dir().string(), "/h");
}

TEST(Paths, DebugFlagIsAnythingAtThePath) {
  auto root = std::filesystem::temp_directory_path() / ("mk-paths-" + std::to_string(::getpid()));
  FakeEnv fake{{"LOCALAPPDATA", root.string()}};
  ScopedEnv scope(fake);
  EXPECT_FALSE(debug_mode_enabled());
  std::filesystem::create_directories(debug_flag_path());  // a folder counts too
  EXPECT_TRUE(debug_mode_enabled());
  std::filesystem::remove_all(root);
}

TEST(PipeName, UserPartKeepsAsciiWordCharacters) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Dev_User-01", "dev_user-01"},
      {"Ann.Lee", "annlee"},
      {"J\xC3\xB6rg M\xC3\xBCller", "jrgmller"},
      {"", ""},
      {"...", ""},
      {std::nullopt, "default"},
      {"bad\xFF", "default"},  // not valid Unicode
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(pipe_user_part(input), expected);
}

TEST(PipeName, BuiltFromTheEnvironment) {
  FakeEnv fake;
  ScopedEnv scope(fake);
  EXPECT_EQ(pipe_name_for("0123456789ab4def"), "\\\\.\\pipe\\mewlark-default-0123456789ab4def");
  fake.set("USERNAME", "");
  EXPECT_EQ(pipe_name_for("n"), "\\\\.\\pipe\\mewlark--n");
}

}  // namespace
}  // namespace mewlark
