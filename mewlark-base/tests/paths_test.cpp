#include <gtest/gtest.h>
#include <unistd.h>

#include "mewlark/base/account.h"
#include "mewlark/base/env.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/base/env_fake.h"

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

// A data folder must be an absolute folder of the user's own: a relative value, or a folder of
// another user (or one to be made where others can make things), is passed over as if unset, and
// the reason is told.
TEST(Paths, DataFoldersThatAreRelativeOrNotTheUsersAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("mk-paths-own-" + std::to_string(::getpid()));
  const std::filesystem::path theirs = root / "theirs", mine = root / "mine";
  std::filesystem::create_directories(theirs);
  std::filesystem::create_directories(mine);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0777);
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string expected;
    std::vector<std::string> refused;  // "VARIABLE: reason"
  };
  const std::string other = "it belongs to another user (uid 65534)";
  const std::vector<Case> cases = {
      {{{"LOCALAPPDATA", "relative/data"}, {"USERPROFILE", mine.string()}},
       (mine / "AppData" / "Local").string(),
       {"LOCALAPPDATA: it is a relative path"}},
      {{{"LOCALAPPDATA", theirs.string()}, {"HOME", mine.string()}}, (mine / ".local" / "share").string(),
       {"LOCALAPPDATA: " + other}},
      {{{"USERPROFILE", theirs.string()}, {"XDG_DATA_HOME", "data"}, {"HOME", mine.string()}},
       (mine / ".local" / "share").string(),
       {"USERPROFILE: " + other, "XDG_DATA_HOME: it is a relative path"}},
      {{{"XDG_DATA_HOME", (theirs / "not" / "made").string()}, {"HOME", mine.string()}},
       (mine / ".local" / "share").string(),
       {"XDG_DATA_HOME: it does not exist, and " + theirs.string() + " is open to other users"}},
      // Not made yet, inside a folder of the user's own: used (it is made when first needed).
      {{{"LOCALAPPDATA", (mine / "new").string()}}, (mine / "new").string(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeEnv fake;
    for (const auto& [k, v] : c.vars) fake.set(k, v);
    ScopedEnv scope(fake);
    EXPECT_EQ(local_app_data_dir().string(), c.expected);
    std::vector<std::string> refused;
    for (const auto& r : refused_data_folders()) refused.push_back(r.variable + ": " + r.reason);
    EXPECT_EQ(refused, c.refused);
  }
  std::filesystem::remove_all(root);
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

// The user part comes from the account, so a helper started with another USERNAME (or none, as
// on most Linux desktops) names the same pipe as the app.
TEST(PipeName, BuiltFromTheAccountWhateverUsernameSays) {
  const std::string expected = "\\\\.\\pipe\\mewlark-" + pipe_user_part(account_name()) + "-0123456789ab4def";
  FakeEnv fake;
  ScopedEnv scope(fake);
  for (const char* username : {"", "alice", "Dev_User-01"}) {
    fake.set("USERNAME", username);
    EXPECT_EQ(pipe_name_for("0123456789ab4def"), expected) << username;
  }
  fake.unset("USERNAME");
  EXPECT_EQ(pipe_name_for("0123456789ab4def"), expected);
  EXPECT_NE(pipe_user_part(account_name()), "default");
}

TEST(Account, EntryOfTheUidInThePasswordFile) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment line\n"
      "broken:x:1000\n"
      "ann:x:1000:1000:Ann Lee,,,:/home/ann:/usr/bin/zsh\n"
      "shadow:x:1000:1000::/home/shadow:/bin/sh\n"
      "bob:x:10001x:1:::\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin";
  struct Case {
    uint32_t uid;
    std::optional<std::string> name, home;
  };
  for (const Case& c : {Case{0, "root", "/root"}, Case{1000, "ann", "/home/ann"}, Case{65534, "nobody", "/nonexistent"},
                        Case{10001, std::nullopt, std::nullopt}, Case{4242, std::nullopt, std::nullopt}}) {
    auto entry = passwd_entry(passwd, c.uid);
    EXPECT_EQ(entry ? std::optional<std::string>(entry->name) : std::nullopt, c.name) << c.uid;
    EXPECT_EQ(entry ? std::optional<std::string>(entry->home.string()) : std::nullopt, c.home) << c.uid;
  }
  // The process's own account, as the password file of this machine lists it.
  ASSERT_TRUE(own_account());
  EXPECT_EQ(account_name(), own_account()->name);
}

// Without HOME (a service, `env -i`) the folders are the account's own, never the shared /tmp that
// another user could have made first.
TEST(Paths, WithoutHomeNeverASharedFolder) {
  FakeEnv fake;
  ScopedEnv scope(fake);
  ASSERT_TRUE(own_account());
  const std::filesystem::path home = own_account()->home;
  ASSERT_TRUE(std::filesystem::is_directory(home)) << home;
  EXPECT_EQ(local_app_data_dir(), home / ".local" / "share");
  EXPECT_EQ(user_profile_dir(), home);
  EXPECT_EQ(logs_dir(), home / ".local" / "share" / "Mewlark" / "logs");
  fake.set("HOME", "");
  EXPECT_FALSE(logs_dir().string().starts_with("/tmp")) << logs_dir();
}

}  // namespace
}  // namespace mewlark
