/*
 * Checks the updater piece by piece: ordering versions, reading a release manifest, verifying
 * minisign signatures, unpacking a package over an install tree, and building the updater from its
 * settings. The update site is used here for its keys and its signing, and no test downloads
 * anything. The install tests pack real archives with tar and hand them to install_package, then
 * look at the tree, at the list of installed files written into it and at the folder around it.
 * That list links the steps: install_tree_refusal judges a tree by it, and both install_package
 * and Updater::build turn down a tree it refuses.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mewlark/app/updates/minisign.h"
#include "mewlark/app/updates/updater.h"
#include "mewlark/platform/process_table_fake.h"
#include "updates_test_support.h"

namespace mewlark::updates {
namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::shell;

TEST(UpdateVersions, SemanticPrecedence) {
  // Neighbours are compared in pairs, so the order of this array is the expectation. beta.2 before
  // beta.11 needs numeric comparison, since as text "11" would sort first; a numeric part ranks
  // below a word (alpha.1 before alpha.beta); a release ranks above its own pre-releases, and a
  // leading v is accepted.
  const char* ascending[] = {"1.9.9",        "5.1.1",         "5.1.2-alpha", "5.1.2-alpha.1", "5.1.2-alpha.beta",
                             "5.1.2-beta.2", "5.1.2-beta.11", "5.1.2-rc.1",  "v5.1.2",        "5.1.10",
                             "5.2.0",        "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]), higher = parse_version(ascending[i + 1]);
    // Stops before the dereferences below when either string does not parse.
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after the plus sign takes no part in the comparison, so a rebuild of the
  // running version is not an update.
  EXPECT_EQ(*parse_version("5.1.2+build.7"), *parse_version("5.1.2"));
  // Exactly three numbers are required. A leading zero (5.01.2), an empty pre-release (5.1.2-) and
  // an empty part inside one (a..b) are refused as well.
  for (auto bad : {"", "5", "5.1", "5.1.2.3", "5.01.2", "5.1.x", "5.1.2-", "5.1.2-a..b", "latest"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifest, ReleaseForThePlatform) {
  // Two platforms are offered, so the url and signature must come from the entry that was asked
  // for.
  auto release = parse_manifest(
      R"({"version": "5.2.0", "notes": "n", "platforms": {"linux-x86_64": {"url": "https://x/p.tar.gz", "signature": "c2ln"},
         "windows-x86_64": {"url": "https://x/p.msi", "signature": "d"}}})",
      "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "5.2.0");
  EXPECT_EQ(release->url, "https://x/p.tar.gz");
  // The signature is handed on exactly as the manifest spells it; decoding it is left to the
  // minisign parser.
  EXPECT_EQ(release->signature, "c2ln");
  // A manifest that is valid but has nothing for this platform is an error naming the platform,
  // not an empty release.
  EXPECT_EQ(parse_manifest(R"({"version": "5.2.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
                           "linux-x86_64")
                .error(),
            "the release manifest has no package for linux-x86_64");
  // This manifest lacks platforms too, yet the error is about the version: the version is checked
  // first.
  EXPECT_EQ(parse_manifest(R"({"version": "next"})", "linux-x86_64").error(), "the release manifest has no valid version");
  EXPECT_EQ(parse_manifest("<html>", "linux-x86_64").error(), "the release manifest is not a JSON object");
}

// Gives each test a small file to sign. The keys come from the suite's shared site, while the file
// lies in a folder of the test's own, so changing it cannot disturb another test.
class MinisignFiles : public testing::UpdateSiteTest {
 protected:
  void SetUp() override {
    UpdateSiteTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    file_ = dir_.path() / "package.tar.gz";
    std::ofstream(file_) << "the package bytes";
  }
  // Parses the base64 of the whole key file, its comment line included. The other spellings of the
  // key are compared with this one.
  MinisignPublicKey key() const {
    return parse_minisign_public_key(testing::base64_of(site_->public_key_file())).value();
  }
  testing::TempDir dir_;
  fs::path file_;
};

TEST_F(MinisignFiles, VerifiesPrehashedAndLegacySignatures) {
  // The flag goes straight to sign(), where true adds -l. The same key and the same check must
  // serve both kinds, the kind being read from the signature itself.
  for (bool legacy : {false, true}) {
    const std::string text = site_->sign(file_, legacy);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "mewlark test release");
    EXPECT_TRUE(verify_minisign_file(key(), *signature, file_)) << legacy;
    // The manifest carries the signature file as base64.
    std::ofstream(dir_.path() / "sig") << text;
    // The same signature text, now wrapped in base64, must parse and verify just as the plain text
    // did.
    EXPECT_TRUE(verify_minisign_file(key(), parse_minisign_signature(testing::base64_of(dir_.path() / "sig")).value(), file_));
  }
  // The key file's own text and its bare key line are keys too.
  const std::string key_text = read_file(site_->public_key_file()).value();
  EXPECT_EQ(parse_minisign_public_key(key_text)->key, key().key);
  // Cutting after the first line break drops the comment line and leaves the line with the key.
  EXPECT_EQ(parse_minisign_public_key(key_text.substr(key_text.find('\n') + 1))->key, key().key);
}

TEST_F(MinisignFiles, RefusesEveryMismatch) {
  auto signature = parse_minisign_signature(site_->sign(file_)).value();
  // Appending after signing leaves a well-formed signature by the right key, so the content is the
  // one thing that no longer fits.
  std::ofstream(file_, std::ios::app) << "!";
  EXPECT_EQ(verify_minisign_file(key(), signature, file_).error(),
            "signature verification failed: the package does not match its signature");

  // Signs the file as it stands now, with the added byte, so the key is the only mismatch left.
  // The error names the key rather than the content.
  auto other = parse_minisign_signature(site_->sign(file_, false, /*other_key=*/true)).value();
  EXPECT_EQ(verify_minisign_file(key(), other, file_).error(), "signature was made with a different key");

  auto fresh = parse_minisign_signature(site_->sign(file_)).value();
  // Minisign signs the trusted comment separately from the file. Editing it after parsing leaves
  // the file's signature good, so this failure must come from the second check.
  fresh.trusted_comment += " (edited)";
  EXPECT_EQ(verify_minisign_file(key(), fresh, file_).error(),
            "signature verification failed: the trusted comment does not verify");

  // Text with the right outline but too little data, and text that is no key at all, fail while
  // being parsed, before any file is read.
  EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(parse_minisign_public_key("not a key"));
}

// Holds an old install and the tree of a new release, which each test alters and packs before
// installing it. The members below are initialized before the constructor body runs, so the paths
// are ready for it.
class PackageInstall : public ::testing::Test {
 protected:
  PackageInstall() {
    // old-only/file has no counterpart in the new tree, which lets a test tell a replaced tree
    // from one that was merged into.
    testing::lay_install_tree(install_, {{"mewlark-app", "old"}, {"old-only/file", "old"}});
    fs::create_directories(tree_ / "helpers");
    // A package without this marker is refused as not being an install tree.
    std::ofstream(tree_ / kInstallMarker);
    std::ofstream(tree_ / "mewlark-app") << "new";
    std::ofstream(tree_ / "helpers" / "statusline.sh") << "#!/bin/sh\n";
  }
  // Everything beside the install folder (leftovers of staging or download would show here).
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    // Listing the parent folder shows the install folder itself too, so a tidy result is exactly
    // one name, "mewlark".
    for (const auto& entry : fs::directory_iterator(install_.parent_path())) names.push_back(entry.path().filename());
    return names;
  }
  testing::TempDir dir_;
  // The extra "opt" level keeps the release tree and the archive, which lie directly in the
  // temporary folder, out of what siblings() lists.
  fs::path install_ = dir_.path() / "opt" / "mewlark";
  fs::path tree_ = dir_.path() / "tree";
  fs::path archive_ = dir_.path() / "package.tar.gz";
};

TEST_F(PackageInstall, SwapsTheNewTreeIn) {
  // Packing "." from inside the tree gives member names relative to it, so they unpack directly
  // into the install folder and not into a folder named tree.
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  ASSERT_TRUE(install_package(archive_, install_)) << install_package(archive_, install_).error();
  EXPECT_EQ(read_file(install_ / "mewlark-app").value(), "new");
  EXPECT_TRUE(fs::exists(install_ / "helpers" / "statusline.sh"));
  // The old file is gone, so the folder was replaced as a whole and not overlaid.
  EXPECT_FALSE(fs::exists(install_ / "old-only"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"mewlark"});
}

// tar quotes the names it lists (a backslash doubled; outside a UTF-8 locale other bytes as octal
// escapes): the installed tree is listed by the names it really holds, so the next update of it
// is not refused.
TEST_F(PackageInstall, ListsTheNamesTheUnpackedTreeHolds) {
  const char* saved = std::getenv("LC_ALL");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved_locale = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("LC_ALL", "C", 1);
  // Between them these hold a backslash, a two-byte UTF-8 letter, a byte that is not valid UTF-8,
  // a leading hash sign and double quotes.
  const std::vector<std::string> odd = {"back\\slash", "helpers/caf\xC3\xA9.sh", "raw\xFF", "#not a comment",
                                        "a \"quoted\" name"};
  for (const std::string& name : odd) std::ofstream(tree_ / name) << "new";
  // A link is listed under its own name like a file, which the check for the line "link" below
  // relies on.
  fs::create_symlink("mewlark-app", tree_ / "link");
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  // The results are kept and asserted after LC_ALL is restored. A failed ASSERT leaves the test at
  // once and would pass the changed locale on to later tests.
  const auto first = install_package(archive_, install_);
  const auto refusal = install_tree_refusal(install_);
  // Installs over the tree the first call produced, which works only if the list written then
  // matches the names on disk.
  const auto second = install_package(archive_, install_);
  if (saved_locale) ::setenv("LC_ALL", saved_locale->c_str(), 1);
  else ::unsetenv("LC_ALL");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(refusal) << *refusal;
  EXPECT_TRUE(second) << second.error();
  const std::string listed = read_file(install_ / kInstallManifest).value_or("");
  for (const std::string& name : odd) {
    // A line starting with a hash sign is a comment in the list, so "#not a comment" is written as
    // "./#not a comment".
    const std::string line = name.starts_with('#') ? "./" + name : name;
    // The line breaks on both sides demand a whole line, not part of a longer name. They also fit
    // the first name, because comment lines come before it.
    EXPECT_NE(listed.find("\n" + line + "\n"), std::string::npos) << name << " not in:\n" << listed;
    EXPECT_EQ(read_file(install_ / name).value_or(""), "new") << name;
  }
  EXPECT_NE(listed.find("\nlink\n"), std::string::npos) << listed;

  // A name with a line break cannot be listed one a line: refused, nothing replaced.
  std::ofstream(tree_ / "two\nlines") << "x";
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  EXPECT_EQ(install_package(archive_, install_).error(), "the update package holds a name that cannot be listed: two\nlines");
  EXPECT_EQ(siblings(), std::vector<std::string>{"mewlark"});
}

// A release may hold empty folders: they are listed as the install's own, so the next update is
// not refused for them and takes them away with the old tree. A folder nobody listed still is.
TEST_F(PackageInstall, EmptyFoldersOfAnUpdateAreOurs) {
  fs::create_directories(tree_ / "share" / "empty");
  fs::create_directories(tree_ / "a" / "b" / "c");
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  const auto first = install_package(archive_, install_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::is_directory(install_ / "share" / "empty"));
  const std::string listed = read_file(install_ / kInstallManifest).value_or("");
  // An empty folder is listed with a slash at its end. Only the deepest one is named: a/b/c/
  // stands for a and a/b as well. The lines are sorted.
  EXPECT_NE(listed.find("\na/b/c/\nhelpers/statusline.sh\nmewlark-app\nshare/empty/\n"), std::string::npos) << listed;
  EXPECT_FALSE(install_tree_refusal(install_)) << *install_tree_refusal(install_);

  // Even an empty folder makes the tree foreign when the list does not name it.
  fs::create_directories(install_ / "games");
  EXPECT_EQ(install_tree_refusal(install_).value_or(""), install_.string() + " holds files of other software (" +
                                                            (install_ / "games").string() +
                                                            "); the updater does not replace it");
  // Taken away again, as the next install would otherwise be refused because of it.
  fs::remove(install_ / "games");

  // The next release no longer has these folders, so they must vanish with the old tree.
  fs::remove_all(tree_ / "a");
  fs::remove_all(tree_ / "share");
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  const auto second = install_package(archive_, install_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(fs::exists(install_ / "a"));
  EXPECT_FALSE(fs::exists(install_ / "share"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"mewlark"});
}

TEST_F(PackageInstall, RefusesPathsOutsideTheTreeAndBrokenArchives) {
  fs::create_directories(dir_.path() / "sub");
  std::ofstream(dir_.path() / "escape") << "x";
  // tar normally strips leading "../" and "/" from member names; -P keeps them, which is what
  // makes such an archive possible. Running in sub makes ../escape point at the file written
  // above.
  ASSERT_TRUE(shell("cd " + quoted(dir_.path() / "sub") + " && tar -czPf " + quoted(archive_) + " ../escape"));
  EXPECT_EQ(install_package(archive_, install_).error(), "the update package holds a path outside its tree: ../escape");
  ASSERT_TRUE(shell("tar -czPf " + quoted(archive_) + " " + quoted(dir_.path() / "escape")));
  // The stored path starts with the temporary folder's own path, so only the slash it begins with
  // is compared.
  EXPECT_NE(install_package(archive_, install_).error().find("holds a path outside its tree: /"), std::string::npos);
  // From here on the paths are in order and just the marker is missing.
  fs::remove(tree_ / kInstallMarker);
  ASSERT_TRUE(shell("tar -czf " + quoted(archive_) + " -C " + quoted(tree_) + " ."));
  EXPECT_EQ(install_package(archive_, install_).error(), "the update package is not an install tree of this application");
  std::ofstream(archive_, std::ios::trunc) << "not an archive";
  EXPECT_TRUE(install_package(archive_, install_).error().starts_with("unpacking the update package failed"));
  // After four refused packages the old program is still in place: a package is judged before the
  // installed tree is touched.
  EXPECT_EQ(read_file(install_ / "mewlark-app").value(), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"mewlark"});
}

TEST(UpdaterSettings, UnusableSettingsBuildNoUpdater) {
  testing::TempDir dir;
  // No files are given, so the folder gets the marker and a list without entries, enough to count
  // as a managed tree.
  testing::lay_install_tree(dir.path(), {});
  // No public key is set. The other errors expected below therefore also show that endpoints,
  // version and install folder are checked before the key.
  UpdaterConfig good{.endpoints = {"https://example.invalid/latest.json"}, .current_version = "5.1.2", .install_dir = dir.path()};
  auto with = [good](auto change) {
    // Each call changes a fresh copy, so one case cannot carry over into the next.
    UpdaterConfig config = good;
    change(config);
    return Updater::build(config).error();
  };
  EXPECT_EQ(with([](UpdaterConfig& c) { c.endpoints.clear(); }), "no update endpoint is configured");
  EXPECT_EQ(with([](UpdaterConfig& c) { c.endpoints = {"http://example.invalid/latest.json"}; }),
            "update endpoint is not https: http://example.invalid/latest.json");
  EXPECT_EQ(with([](UpdaterConfig& c) { c.current_version = "dev"; }), "invalid running version: dev");
  // Without a change every earlier check passes, and the missing key is what stops the build.
  EXPECT_EQ(with([](UpdaterConfig&) {}), "invalid minisign public key");
  EXPECT_EQ(with([&dir](UpdaterConfig& c) { c.install_dir = dir.path() / "elsewhere"; }),
            (dir.path() / "elsewhere").string() + " is not an install tree the updater manages");
}

// The updater swaps the whole install tree, so it must hold nothing but the files an install of
// Mewlark listed. The README's `cmake --install --prefix <any folder>`, run for real into a
// ~/.local that already holds the user's keyring, data and desktop settings, gives a tree with our
// programs in bin/ and the marker, but the updater refuses it and deletes nothing; a prefix of our
// own (as the package installs it, with DESTDIR) is replaced, and the tree it unpacks is listed
// again for the next update.
class InstalledTree : public ::testing::Test {
 protected:
  // Runs the project's real install step. With DESTDIR set, the prefix is placed below it:
  // /opt/mewlark under root ends up in root/opt/mewlark. The output goes to install.log, which the
  // tests print on failure; each call overwrites it.
  bool install(const fs::path& prefix, const std::string& destdir = "") {
    const std::string env = destdir.empty() ? "" : "DESTDIR=" + testing::quoted(fs::path(destdir)) + " ";
    return shell(env + "cmake --install " + quoted(MEWLARK_BUILD_DIR) + " --prefix " + quoted(prefix) + " >" +
                 quoted(dir_.path() / "install.log") + " 2>&1");
  }
  // A signed release's tree, packed as the update site serves it.
  fs::path package() {
    // Lays and packs the same release on each call, so it can be called repeatedly within a test.
    const fs::path tree = dir_.path() / "release";
    lay_release(tree);
    const fs::path archive = dir_.path() / "package.tar.gz";
    EXPECT_TRUE(shell("tar -czf " + quoted(archive) + " -C " + quoted(tree) + " ."));
    return archive;
  }
  static void lay_release(const fs::path& tree) {
    fs::create_directories(tree / "bin");
    // The programs hold just a version text, so a replaced file can be told from a really built
    // one by its content.
    for (auto name : {"mewlark-app", "mewlark-hook", "mewlark-cli"}) std::ofstream(tree / "bin" / name) << "5.2.0";
    fs::create_directories(tree / "share" / "mewlark" / "helpers");
    std::ofstream(tree / "share" / "mewlark" / "helpers" / "mewlark-statusline.sh") << "#!/bin/sh\n";
    std::ofstream(tree / kInstallMarker);
  }
  // Ends at the slash after the tree because the folder holds several foreign files and which of
  // them gets named is left open.
  std::string refusal_start(const fs::path& tree) const {
    return tree.string() + " holds files of other software (" + tree.string() + "/";
  }
  testing::TempDir dir_;
};

TEST_F(InstalledTree, AnInstallIntoAPrefixThatHoldsTheUsersFilesIsNeverReplaced) {
  const fs::path local = dir_.path() / "home" / ".local";
  const std::vector<std::pair<fs::path, std::string>> users = {
      {local / "share" / "keyrings" / "login.keyring", "the user's secrets"},
      {local / "share" / "Mewlark" / "data" / "mewlark.db", "SQLite format 3"},
      {local / "share" / "applications" / "mimeapps.list", "[Default Applications]\n"},
  };
  for (const auto& [path, content] : users) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  ASSERT_TRUE(install(local)) << read_file(dir_.path() / "install.log").value_or("");
  // The programs and the marker did arrive, so the refusal that follows is due to the user's files
  // and not to a failed install.
  ASSERT_TRUE(fs::is_regular_file(local / "bin" / "mewlark-app"));
  ASSERT_TRUE(fs::is_regular_file(local / kInstallMarker));

  const auto refusal = install_tree_refusal(local);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with(refusal_start(local))) << *refusal;
  UpdaterConfig config{.endpoints = {"https://example.invalid/latest.json"}, .current_version = "5.1.2", .install_dir = local};
  // Building the updater already fails, and with the same words, so the user hears of it before
  // any download.
  EXPECT_EQ(Updater::build(config).error(), *refusal);
  // install_package makes the check itself too, independent of whether an Updater was built
  // before.
  const auto installed = install_package(package(), local);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with(refusal_start(local))) << installed.error();
  // The fallback text tells a deleted file from one whose content changed.
  for (const auto& [path, content] : users) EXPECT_EQ(read_file(path).value_or("(gone)"), content) << path;
  // The program is still the built binary and not the release's "5.2.0". The literal is split
  // because E is a hexadecimal digit and would otherwise become part of the escape.
  EXPECT_EQ(read_file(local / "bin" / "mewlark-hook").value_or("").substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), {}), 1) << "nothing left beside it";
}

TEST_F(InstalledTree, ATreeOfOurOwnIsReplacedAndListedAgain) {
  // As the package installs it: the prefix under DESTDIR, links outside the tree.
  const fs::path root = dir_.path() / "root";
  ASSERT_TRUE(install("/opt/mewlark", root.string())) << read_file(dir_.path() / "install.log").value_or("");
  const fs::path tree = root / "opt" / "mewlark";
  // The message dereferences the refusal, but it is evaluated only when the expectation fails,
  // which is when there is one.
  EXPECT_FALSE(install_tree_refusal(tree)) << *install_tree_refusal(tree);
  const std::string listed = read_file(tree / kInstallManifest).value_or("");
  for (auto file : {"bin/mewlark-app", "bin/mewlark-hook", "bin/mewlark-cli", "share/applications/mewlark.desktop",
                    "share/mewlark/helpers/mewlark-statusline.sh"}) {
    EXPECT_NE(listed.find(std::string("\n") + file + "\n"), std::string::npos) << file << " not in:\n" << listed;
  }
  // One file the user put into it is enough to refuse.
  std::ofstream(tree / "share" / "notes.txt") << "mine";
  EXPECT_EQ(install_tree_refusal(tree).value_or(""), tree.string() + " holds files of other software (" +
                                                         (tree / "share" / "notes.txt").string() +
                                                         "); the updater does not replace it");
  fs::remove(tree / "share" / "notes.txt");

  ASSERT_TRUE(install_package(package(), tree)) << install_package(package(), tree).error();
  EXPECT_EQ(read_file(tree / "bin" / "mewlark-app").value_or(""), "5.2.0");
  EXPECT_FALSE(fs::exists(tree / "share" / "applications"));  // the old tree's files are gone
  // The whole list is compared: comment lines, then sorted names. The marker and the list itself
  // are not in it, yet the next check accepts the tree, so those two need no entry.
  EXPECT_EQ(read_file(tree / kInstallManifest).value_or(""),
            "# Every file Mewlark installed into this tree, one a line. Mewlark's updater replaces the tree only\n"
            "# while it holds nothing else.\n"
            "bin/mewlark-app\nbin/mewlark-cli\nbin/mewlark-hook\nshare/mewlark/helpers/mewlark-statusline.sh\n");
  EXPECT_FALSE(install_tree_refusal(tree)) << *install_tree_refusal(tree);
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.parent_path()), {}), 1) << "nothing left beside it";
}

// A list that is missing, or names a path outside the tree, proves nothing: refused.
TEST_F(InstalledTree, WithoutAUsableListNothingIsReplaced) {
  const fs::path tree = dir_.path() / "opt" / "mewlark";
  testing::lay_install_tree(tree, {{"bin/mewlark-app", "5.1.2"}});
  // The marker stays, so this shows that the marker alone does not permit a replacement.
  fs::remove(tree / kInstallManifest);
  EXPECT_EQ(install_tree_refusal(tree).value_or(""),
            tree.string() + " has no readable list of the files Mewlark installed into it (.mewlark-install-manifest: "
                            "No such file or directory (os error 2)); the updater does not replace it");
  // The first line is fine and the second climbs out of the tree. One such line spoils the whole
  // list, and the error counts lines from one.
  std::ofstream(tree / kInstallManifest) << "bin/mewlark-app\n../home/me/.ssh/id_ed25519\n";
  EXPECT_EQ(install_tree_refusal(tree).value_or(""),
            tree.string() + " has no readable list of the files Mewlark installed into it (.mewlark-install-manifest: "
                            "line 2 names no file inside the tree); the updater does not replace it");
}

TEST(UpdaterSettings, TheTreeAboveTheProgramsBinFolderIsTheInstallTree) {
  // A program in a folder named bin belongs to the tree one level up; in the next case there is no
  // bin, so the program's own folder is the tree.
  EXPECT_EQ(install_tree_of("/opt/mewlark/bin/mewlark-app"), "/opt/mewlark");
  EXPECT_EQ(install_tree_of("/home/me/mewlark/mewlark-app"), "/home/me/mewlark");
  platform::FakeProcessTable table;
  // The fake table answers for the running program's path, so the install folder is derived from
  // it and not from where this test binary lies.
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
