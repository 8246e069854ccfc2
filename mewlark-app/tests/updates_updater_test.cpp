#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mewlark/app/updates/minisign.h"
#include "mewlark/app/updates/updater.h"
#include "mewlark/platform/process_table.h"
#include "updates_test_support.h"

namespace mewlark::updates {
namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::shell;

TEST(UpdateVersions, SemanticPrecedence) {
  const char* ascending[] = {"1.9.9",        "5.1.1",         "5.1.2-alpha", "5.1.2-alpha.1", "5.1.2-alpha.beta",
                             "5.1.2-beta.2", "5.1.2-beta.11", "5.1.2-rc.1",  "v5.1.2",        "5.1.10",
                             "5.2.0",        "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]), higher = parse_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*parse_version("5.1.2+build.7"), *parse_version("5.1.2"));
  for (auto bad : {"", "5", "5.1", "5.1.2.3", "5.01.2", "5.1.x", "5.1.2-", "5.1.2-a..b", "latest"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifest, ReleaseForThePlatform) {
  auto release = parse_manifest(
      R"({"version": "5.2.0", "notes": "n", "platforms": {"linux-x86_64": {"url": "https://x/p.tar.gz", "signature": "c2ln"},
         "windows-x86_64": {"url": "https://x/p.msi", "signature": "d"}}})",
      "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "5.2.0");
  EXPECT_EQ(release->url, "https://x/p.tar.gz");
  EXPECT_EQ(release->signature, "c2ln");
  EXPECT_EQ(parse_manifest(R"({"version": "5.2.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
                           "linux-x86_64")
                .error(),
            "the release manifest has no package for linux-x86_64");
  EXPECT_EQ(parse_manifest(R"({"version": "next"})", "linux-x86_64").error(), "the release manifest has no valid version");
  EXPECT_EQ(parse_manifest("<html>", "linux-x86_64").error(), "the release manifest is not a JSON object");
}

class MinisignFiles : public testing::UpdateSiteTest {
 protected:
  void SetUp() override {
    UpdateSiteTest::SetUp();
    if (IsSkipped()) return;
    file_ = dir_.path() / "package.tar.gz";
    std::ofstream(file_) << "the package bytes";
  }
  MinisignPublicKey key() const {
    return parse_minisign_public_key(testing::base64_of(site_->public_key_file())).value();
  }
  testing::TempDir dir_;
  fs::path file_;
};

TEST_F(MinisignFiles, VerifiesPrehashedAndLegacySignatures) {
  for (bool legacy : {false, true}) {
    const std::string text = site_->sign(file_, legacy);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "mewlark test release");
    EXPECT_TRUE(verify_minisign_file(key(), *signature, file_)) << legacy;
    // The manifest carries the signature file as base64.
    std::ofstream(dir_.path() / "sig") << text;
    EXPECT_TRUE(verify_minisign_file(key(), parse_minisign_signature(testing::base64_of(dir_.path() / "sig")).value(), file_));
  }
  // The key file's own text and its bare key line are keys too.
  const std::string key_text = read_file(site_->public_key_file()).value();
  EXPECT_EQ(parse_minisign_public_key(key_text)->key, key().key);
  EXPECT_EQ(parse_minisign_public_key(key_text.substr(key_text.find('\n') + 1))->key, key().key);
}

TEST_F(MinisignFiles, RefusesEveryMismatch) {
  auto signature = parse_minisign_signature(site_->sign(file_)).value();
  std::ofstream(file_, std::ios::app) << "!";
  EXPECT_EQ(verify_minisign_file(key(), signature, file_).error(),
            "signature verification failed: the package does not match its signature");

  auto other = parse_minisign_signature(site_->sign(file_, false, /*other_key=*/true)).value();
  EXPECT_EQ(verify_minisign_file(key(), other, file_).error(), "signature was made with a different key");

  auto fresh = parse_minisign_signature(site_->sign(file_)).value();
  fresh.trusted_comment += " (edited)";
  EXPECT_EQ(verify_minisign_file(key(), fresh, file_).error(),
            "signature verification failed: the trusted comment does not verify");

  EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(parse_minisign_public_key("not a key"));
}

class PackageInstall : public ::testing::Test {
 protected:
  PackageInstall() {
    fs::create_directories(install_ / "old-only");
    std::ofstream(install_ / "mewlark-app") << "old";
    std::ofstream(install_ / kInstallMarker);
    fs::create_directories(tree_ / "helpers");
    std::ofstream(tree_ / kInstallMarker);
    std::ofstream(tree_ / "mewlark-app") << "new";
    std::ofstream(tree_ / "helpers" / "statusline.sh") << "#!/bin/sh\n";
  }
  // Everything beside the install folder (leftovers of staging or download would show here).
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_.parent_path())) names.push_back(entry.path().filename());
    return names;
  }
  testing::TempDir dir_;
  fs::path install_ = dir_.path() / "opt" / "mewlark";
  fs::path tree_ = dir_.path() / "tree";
  fs::path archive_ = dir_.path() / "package.tar.gz";
};

TEST_F(PackageInstall, SwapsTheNewTreeIn) {
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  ASSERT_TRUE(install_package(archive_, install_)) << install_package(archive_, install_).error();
  EXPECT_EQ(read_file(install_ / "mewlark-app").value(), "new");
  EXPECT_TRUE(fs::exists(install_ / "helpers" / "statusline.sh"));
  EXPECT_FALSE(fs::exists(install_ / "old-only"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"mewlark"});
}

TEST_F(PackageInstall, RefusesPathsOutsideTheTreeAndBrokenArchives) {
  fs::create_directories(dir_.path() / "sub");
  std::ofstream(dir_.path() / "escape") << "x";
  ASSERT_TRUE(shell("cd " + quoted(dir_.path() / "sub") + " && tar -czPf " + quoted(archive_) + " ../escape"));
  EXPECT_EQ(install_package(archive_, install_).error(), "the update package holds a path outside its tree: ../escape");
  ASSERT_TRUE(shell("tar -czPf " + quoted(archive_) + " " + quoted(dir_.path() / "escape")));
  EXPECT_NE(install_package(archive_, install_).error().find("holds a path outside its tree: /"), std::string::npos);
  fs::remove(tree_ / kInstallMarker);
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  EXPECT_EQ(install_package(archive_, install_).error(), "the update package is not an install tree of this application");
  std::ofstream(archive_, std::ios::trunc) << "not an archive";
  EXPECT_TRUE(install_package(archive_, install_).error().starts_with("unpacking the update package failed"));
  EXPECT_EQ(read_file(install_ / "mewlark-app").value(), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"mewlark"});
}

TEST(UpdaterSettings, UnusableSettingsBuildNoUpdater) {
  testing::TempDir dir;
  std::ofstream(dir.path() / kInstallMarker);
  UpdaterConfig good{{"https://example.invalid/latest.json"}, "", "5.1.2", dir.path()};
  auto with = [good](auto change) {
    UpdaterConfig config = good;
    change(config);
    return Updater::build(config).error();
  };
  EXPECT_EQ(with([](UpdaterConfig& c) { c.endpoints.clear(); }), "no update endpoint is configured");
  EXPECT_EQ(with([](UpdaterConfig& c) { c.endpoints = {"http://example.invalid/latest.json"}; }),
            "update endpoint is not https: http://example.invalid/latest.json");
  EXPECT_EQ(with([](UpdaterConfig& c) { c.current_version = "dev"; }), "invalid running version: dev");
  EXPECT_EQ(with([](UpdaterConfig&) {}), "invalid minisign public key");
  EXPECT_EQ(with([&dir](UpdaterConfig& c) { c.install_dir = dir.path() / "elsewhere"; }),
            (dir.path() / "elsewhere").string() + " is not an install tree the updater manages");
}

TEST(UpdaterSettings, OnlyATreeHoldingNothingButMewlarkIsReplaced) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "opt" / "mewlark";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "share" / "mewlark");
  for (auto name : {"mewlark-app", "mewlark-hook", "mewlark-cli"}) std::ofstream(tree / "bin" / name);
  EXPECT_EQ(install_tree_refusal(tree).value_or(""), tree.string() + " is not an install tree the updater manages");
  std::ofstream(tree / kInstallMarker);
  EXPECT_FALSE(install_tree_refusal(tree)) << *install_tree_refusal(tree);
  // A prefix shared with other software (say /usr/local with the marker installed into it).
  for (auto foreign : {fs::path("bin") / "python3", fs::path("lib")}) {
    if (foreign.has_parent_path()) std::ofstream(tree / foreign);
    else fs::create_directories(tree / foreign);
    EXPECT_EQ(install_tree_refusal(tree).value_or(""),
              tree.string() + " holds files of other software (" + (tree / foreign).string() +
                  "); the updater does not replace it");
    fs::remove_all(tree / foreign);
  }
}

TEST(UpdaterSettings, TheTreeAboveTheProgramsBinFolderIsTheInstallTree) {
  EXPECT_EQ(install_tree_of("/opt/mewlark/bin/mewlark-app"), "/opt/mewlark");
  EXPECT_EQ(install_tree_of("/home/me/mewlark/mewlark-app"), "/home/me/mewlark");
  platform::FakeProcessTable table;
  table.set_own_executable_path("/opt/mewlark/bin/mewlark-app");
  platform::ScopedProcessTable scoped(table);
  auto config = installed_updater_config({"https://example.invalid/latest.json"}, "key", "5.1.2");
  EXPECT_EQ(config.install_dir, "/opt/mewlark");
  EXPECT_EQ(config.current_version, "5.1.2");
  EXPECT_EQ(config.target, "linux-x86_64");
  EXPECT_FALSE(config.ca_file);
}

}  // namespace
}  // namespace mewlark::updates
