/*
 * Checks how the editor bridge extension is probed, installed, woken, registered and removed, by
 * running the real functions against a throwaway profile and reading back the files they leave.
 * The fixture points a fake environment at a temporary folder, so the extension folder, the
 * launcher lookup and the request and result folders can be set up by each test. Shell scripts
 * play the editor's launcher and xdg-open, and a background thread plays the running extension by
 * turning request files into result files. A probe and its answer meet only through these files
 * and are matched by a nonce.
 */
#include "mewlark/agents/ide_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/terminal/ide_bridge.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// Temporary profile, data folder and PATH; a bridge source folder; short probe waits.
class IdeBridgeTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and destroyed last, after the
  // members that still refer to its folder.
  testing::TempDir dir_;
  FakeEnv env_;
  // Must follow env_, which it is built on, so that it is also destroyed before it.
  ScopedEnv scoped_env_{env_};
  fs::path source_ = dir_.path() / "src" / "mewlark-vscode-bridge";
  fs::path bin_ = dir_.path() / "bin";
  // The source the bridge's operations are given (none: no source anywhere).
  std::optional<fs::path> given_source_ = source_;
  // The lambda reads given_source_ at each call, so a test can take the source away or give it
  // back between two operations without building the services again.
  IdeBridgeServices services_{.source_dir = [this] { return given_source_; },
                              .timings = IdeBridgeTimings{60, 5, 3, 5, 60, 5}};

  void SetUp() override {
    env_.set("USERPROFILE", (dir_.path() / "profile").string());
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    write_source(R"({"publisher":"mewlark","name":"vscode-bridge","version":"0.2.0"})");
  }

  // Writes the whole source again, so a second call also restores files a test has removed.
  void write_source(const std::string& package_json) {
    spit(source_ / "package.json", package_json);
    for (const char* name : {"extension.js", "extension.vsixmanifest", "[Content_Types].xml", "icon.png"})
      spit(source_ / name, std::string("// ") + name);
  }
  // Every host name other than "vscode" leads to the Cursor folder.
  fs::path extensions(std::string_view host = "vscode") {
    return dir_.path() / "profile" / (host == "vscode" ? ".vscode" : ".cursor") / "extensions";
  }
  // A stand-in IDE launcher that logs its arguments, lists a VSIX it is given, and exits with
  // the code after printing the text.
  void stand_in_cli(const std::string& name, int exit_code, const std::string& out = "", const std::string& err = "") {
    fs::create_directories(bin_);
    const fs::path script = bin_ / name;
    // The texts and the log path are pasted between single quotes, so none of them may contain
    // one. The arguments go to the log as one line. For an install, the second argument is the
    // package, and its entry names follow in sorted order, read while the package still exists.
    spit(script, "#!/bin/sh\necho \"$@\" >> '" + (dir_.path() / "cli.log").string() +
                     "'\nif [ \"$1\" = --install-extension ]; then unzip -Z1 \"$2\" | sort >> '" +
                     (dir_.path() / "cli.log").string() + "'; fi\nprintf '%s' '" + out + "'\nprintf '%s' '" + err +
                     "' >&2\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
};

// A stand-in extension answering status probes of one host with their nonce.
class ProbeAnswerer {
 public:
  // The thread starts in the constructor body, when the other members it uses are already built.
  explicit ProbeAnswerer(fs::path requests) : requests_(std::move(requests)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        // A folder that does not exist yet only sets the error code and ends this pass, and the
        // next pass tries again. The answerer can therefore be started before the first request is
        // made.
        for (fs::directory_iterator it(requests_, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().extension() != ".json") continue;
          auto doc = parse_json(slurp(it->path()));
          // Removed before the content is judged, so a request that does not parse is dropped
          // instead of being read again on every pass.
          fs::remove(it->path(), ec);
          if (!doc) continue;
          fs::path result = (*doc)["resultPath"].get<std::string>();
          // Written under another name and then renamed, so the waiting side never reads a
          // half-written result. The nonce is returned unchanged because it ties the answer to its
          // request.
          spit(result.string() + ".part", to_json_compact(Json{{"nonce", (*doc)["nonce"]}, {"status", "alive"}}));
          fs::rename(result.string() + ".part", result, ec);
          ++answered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::atomic<int> answered{0};

 private:
  fs::path requests_;
  // Declared last so that it is destroyed first: its destructor asks the loop to stop and joins it
  // while the path is still alive.
  std::jthread thread_;
};

// A folder name counts as the bridge when it is the bare identifier or the identifier followed by
// a dash and a version. A longer word such as "bridgex" does not match, and neither does different
// letter case.
TEST(IdeBridgeNamesTest, NamesEntriesVersionsAndUriPaths) {
  EXPECT_TRUE(is_bridge_extension_name("mewlark.vscode-bridge"));
  EXPECT_TRUE(is_bridge_extension_name("mewlark.vscode-bridge-0.1.0"));
  EXPECT_FALSE(is_bridge_extension_name("mewlark.vscode-bridgex"));
  EXPECT_FALSE(is_bridge_extension_name("Mewlark.vscode-bridge-1"));

  // Either the identifier or the relative location is enough. The third entry has an identifier in
  // the wrong case and still counts through its location, while a bare string is not an entry even
  // when its text matches.
  const std::pair<const char*, bool> entries[] = {
      {R"({"identifier":{"id":"mewlark.vscode-bridge"}})", true},
      {R"({"identifier":{"id":"Mewlark.vscode-bridge"}})", false},
      {R"({"identifier":{"id":"Mewlark.vscode-bridge"},"relativeLocation":"mewlark.vscode-bridge-0.1.0"})", true},
      {R"({"relativeLocation":"mewlark.vscode-bridge-0.1.0"})", true},
      {R"({"relativeLocation":"other.ext"})", false},
      {R"("mewlark.vscode-bridge")", false},
  };
  for (auto [text, expected] : entries) EXPECT_EQ(is_bridge_manifest_entry(*parse_json(text)), expected) << text;

  // The space and the plus sign are dropped while dots, digits and letters stay. The install test
  // expects the same form in the folder name.
  EXPECT_EQ(sanitize_version("1.2.3 beta+1"), "1.2.3beta1");
  // A Windows path gets a leading slash, a lower-case drive letter and forward slashes; a POSIX
  // path stays as it is.
  EXPECT_EQ(manifest_uri_path("C:\\Users\\user\\.vscode\\extensions\\mewlark.vscode-bridge-0.2.0"),
            "/c:/Users/user/.vscode/extensions/mewlark.vscode-bridge-0.2.0");
  EXPECT_EQ(manifest_uri_path("/home/u/.vscode/x"), "/home/u/.vscode/x");

  IdeBridgeStatus status{true, false, false, true, true, false, true, "/i", std::nullopt};
  // The text is compared as a whole, so the key order and the null for an absent source path are
  // part of what is checked.
  EXPECT_EQ(ide_bridge_status_json(status),
            R"({"installed":true,"registered":false,"responding":false,"upToDate":true,"needsRepair":true,)"
            R"("needsReload":false,"sourceAvailable":true,"installPath":"/i","sourcePath":null})");
}

// Each call works out the status from the disk again, so the test changes the files step by step
// and probes after each change.
TEST_F(IdeBridgeTest, StatusWithoutAProbe) {
  auto status = probe_ide_bridge(TerminalHostKind::VsCode, services_);
  // A bridge that was never installed needs neither repair nor reload.
  EXPECT_FALSE(status.installed || status.up_to_date || status.needs_repair || status.needs_reload);
  EXPECT_TRUE(status.source_available);

  // Two folders: the last by bytes is the install path (not version-aware); no manifest entry.
  fs::create_directories(extensions() / "mewlark.vscode-bridge-0.1.9");
  // The two names first differ at the last number, where '9' sorts after the '1' of "10". So 0.1.9
  // is chosen although 0.1.10 is the later version.
  fs::create_directories(extensions() / "mewlark.vscode-bridge-0.1.10");
  status = probe_ide_bridge(TerminalHostKind::VsCode, services_);
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.registered);
  // A folder without a manifest entry calls for repair. Reload stays false, since it is reported
  // only for a copy that is in order but silent.
  EXPECT_TRUE(status.needs_repair);
  EXPECT_FALSE(status.needs_reload);
  EXPECT_EQ(status.install_path, (extensions() / "mewlark.vscode-bridge-0.1.9").string());

  // Registered, but the installed copy differs from the source.
  spit(extensions() / "extensions.json", R"([{"relativeLocation":"mewlark.vscode-bridge-0.1.9"}])");
  // Both sides carry the same package.json and so the same version. Only a comparison of the files
  // themselves can show that the copy is out of date.
  spit(extensions() / "mewlark.vscode-bridge-0.1.9" / "package.json", slurp(source_ / "package.json"));
  spit(extensions() / "mewlark.vscode-bridge-0.1.9" / "extension.js", "changed");
  status = probe_ide_bridge(TerminalHostKind::VsCode, services_);
  EXPECT_TRUE(status.registered);
  EXPECT_FALSE(status.up_to_date);
  EXPECT_TRUE(status.needs_repair);
  EXPECT_FALSE(status.responding || status.needs_reload);
  EXPECT_FALSE(fs::exists(terminal::ide_bridge_dir(TerminalHostKind::VsCode)));  // no probe ran

  // A manifest of the wrong shape reads as not registered.
  spit(extensions() / "extensions.json", R"({"not":"an array"})");
  EXPECT_FALSE(probe_ide_bridge(TerminalHostKind::VsCode, services_).registered);
}

TEST_F(IdeBridgeTest, ProbeAnsweredAndUnanswered) {
  given_source_.reset();  // no source: up to date by definition
  fs::create_directories(extensions("cursor") / "mewlark.vscode-bridge-0.2.0");
  spit(extensions("cursor") / "extensions.json", R"([{"identifier":{"id":"mewlark.vscode-bridge"}}])");

  // Nothing answers yet. The copy is installed, registered and up to date, so the silence is
  // reported as a need to reload, not to repair.
  auto status = probe_ide_bridge(TerminalHostKind::Cursor, services_);
  EXPECT_TRUE(status.up_to_date);
  EXPECT_FALSE(status.responding);
  EXPECT_TRUE(status.needs_reload);
  EXPECT_FALSE(status.needs_repair);
  // An unanswered probe takes its request back, so an extension that starts later does not find a
  // stale one.
  EXPECT_TRUE(fs::is_empty(terminal::ide_bridge_dir(TerminalHostKind::Cursor) / "requests"));
  EXPECT_TRUE(fs::is_empty(terminal::ide_bridge_dir(TerminalHostKind::Cursor) / "results"));

  // From here each request gets an answer, and the same files on disk now give a responding
  // bridge.
  ProbeAnswerer answerer(terminal::ide_bridge_dir(TerminalHostKind::Cursor) / "requests");
  status = probe_ide_bridge(TerminalHostKind::Cursor, services_);
  EXPECT_TRUE(status.responding);
  EXPECT_FALSE(status.needs_reload);
  EXPECT_TRUE(fs::is_empty(terminal::ide_bridge_dir(TerminalHostKind::Cursor) / "results"));
}

// Each step spoils one thing and expects the message that names it.
TEST_F(IdeBridgeTest, InstallRefusals) {
  given_source_.reset();
  EXPECT_EQ(install_ide_bridge(TerminalHostKind::Cursor, "Cursor", services_).error(), "bundled Cursor bridge extension source was not found");
  given_source_ = source_;
  write_source(R"({"publisher":"someone","name":"vscode-bridge"})");
  EXPECT_EQ(install_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_).error(), "unexpected VS Code bridge package identity: someone.vscode-bridge");
  // This call also puts the other source files back, so the icon removed next is the only one
  // missing.
  write_source(R"({"publisher":"mewlark","name":"vscode-bridge"})");
  fs::remove(source_ / "icon.png");
  EXPECT_EQ(install_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_).error(), "icon.png missing in " + source_.string());
  // All the refusals so far came before anything was created in the profile.
  EXPECT_FALSE(fs::exists(extensions()));
  // The icon is still missing here, yet the error is about the profile: the extensions folder is
  // located before the source files are checked.
  env_.unset("USERPROFILE");
  env_.unset("HOME");
  EXPECT_EQ(install_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_).error(),
            "USERPROFILE is not set; cannot locate IDE extensions directory");
}

TEST_F(IdeBridgeTest, LocalInstallReplacesOldCopiesAndRegistersOnce) {
  write_source(R"({"publisher":"mewlark","name":"vscode-bridge","version":"1.2.3 beta+1"})");
  fs::create_directories(source_ / "sub");
  spit(source_ / "sub" / "a.txt", "a");
  // A link inside the source, to show that links are not carried into the installed copy.
  fs::create_symlink(source_ / "sub" / "a.txt", source_ / "link.txt");
  fs::create_directories(extensions() / "mewlark.vscode-bridge-0.1.0");
  fs::create_directories(extensions() / "mewlark.vscode-bridge-0.0.9");
  // One foreign entry and one old bridge entry. After the install there must be two entries again,
  // with the old one replaced and not joined by a second.
  spit(extensions() / "extensions.json",
       R"([{"relativeLocation":"other.ext","identifier":{"id":"other.ext"}},{"identifier":{"id":"mewlark.vscode-bridge"}}])");
  // The editor reads this file as the list of extension folders to discard, so bridge markers have
  // to go while those of other extensions stay.
  spit(extensions() / ".obsolete", R"({"mewlark.vscode-bridge-0.1.0":true,"other.ext-1":true})");

  auto status = install_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_);
  ASSERT_TRUE(status.has_value()) << status.error();
  const fs::path installed = extensions() / "mewlark.vscode-bridge-1.2.3beta1";
  EXPECT_EQ(status->install_path, installed.string());
  // The copy counts as up to date although link.txt is absent from it, so a skipped link is not
  // taken for a difference.
  EXPECT_TRUE(status->registered && status->up_to_date && !status->needs_repair);
  EXPECT_TRUE(fs::is_regular_file(installed / "sub" / "a.txt"));
  // symlink_status does not follow the link, so even a dangling one would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "link.txt")));
  EXPECT_FALSE(fs::exists(extensions() / "mewlark.vscode-bridge-0.1.0"));
  EXPECT_FALSE(fs::exists(extensions() / "mewlark.vscode-bridge-0.0.9"));
  EXPECT_EQ(slurp(extensions() / ".obsolete"), R"({"other.ext-1":true})");

  auto manifest = parse_json(slurp(extensions() / "extensions.json"));
  // An assertion, because the lines below index into the array.
  ASSERT_TRUE(manifest && manifest->size() == 2);
  EXPECT_EQ((*manifest)[0]["relativeLocation"], "other.ext");
  const Json& entry = (*manifest)[1];
  EXPECT_EQ(entry["relativeLocation"], "mewlark.vscode-bridge-1.2.3beta1");
  EXPECT_EQ(entry["version"], "1.2.3beta1");
  EXPECT_EQ(entry["location"]["path"], installed.string());
  EXPECT_EQ(entry["location"]["$mid"], 1);
  EXPECT_EQ(entry["metadata"]["source"], "vsix");
  EXPECT_EQ(entry["metadata"]["private"], true);
  EXPECT_FALSE(fs::exists(dir_.path() / "cli.log"));  // no launcher on PATH
}

TEST_F(IdeBridgeTest, CommandLineInstallGetsTheVsixLayout) {
  // The name is the one looked up on PATH for this host, so the install now also hands a package
  // to the launcher.
  stand_in_cli("cursor", 0);
  ASSERT_TRUE(install_ide_bridge(TerminalHostKind::Cursor, "Cursor", services_).has_value());
  auto log = slurp(dir_.path() / "cli.log");
  EXPECT_THAT(log, ::testing::HasSubstr("--install-extension " + (terminal::ide_bridge_dir(TerminalHostKind::Cursor) / "vsix").string()));
  EXPECT_THAT(log, ::testing::HasSubstr(".vsix --force\n"));
  // The listing is sorted, so the order inside the archive does not matter. The two package
  // documents lie at the top and the extension's own files under extension/.
  EXPECT_THAT(log, ::testing::HasSubstr("[Content_Types].xml\nextension.vsixmanifest\nextension/\nextension/extension.js\n"
                                        "extension/icon.png\nextension/package.json\n"));
  // Neither the stage folder nor the package stays.
  EXPECT_TRUE(fs::is_empty(terminal::ide_bridge_dir(TerminalHostKind::Cursor) / "vsix"));
}

TEST_F(IdeBridgeTest, FailingLauncherLeavesTheLocalInstall) {
  // Exit code 1 and text on standard error do not turn the install into an error, because the copy
  // in the extensions folder does not depend on the launcher.
  stand_in_cli("code", 1, "", "boom");
  auto status = install_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->installed);
}

TEST_F(IdeBridgeTest, VsCodeIsWokenThroughTheUriWhenSilent) {
  // The stand-in xdg-open answers the wake (and starts answering probes from then on).
  fs::create_directories(bin_);
  const fs::path woke = dir_.path() / "woke";
  // The script ignores addresses without a wake nonce. It writes the address to a temporary name
  // and moves it into place, so the watching thread sees the file only when it is complete.
  spit(bin_ / "xdg-open",
       "#!/bin/sh\ncase \"$1\" in *wake-*) printf '%s' \"$1\" > '" + woke.string() + ".tmp' && mv '" + woke.string() + ".tmp' '" + woke.string() + "';; esac\nexit 0\n");
  ::chmod((bin_ / "xdg-open").c_str(), 0755);
  // If no wake comes, the thread's destructor at the end of the test sets the stop token and the
  // loop ends, so a failure does not hang.
  std::jthread ide([&](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(woke)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stop.stop_requested()) return;
    // The woken extension answers the wake at the place its nonce names, then answers probes.
    std::string uri = slurp(woke);
    // Adds the six characters of "nonce=" to reach the value, which runs up to the next '&'. In
    // "nonce=ab&x" the value starts at 6, the '&' is at 8, and the length is 2. Without a
    // following '&' the length is huge and substr stops at the end of the text.
    auto at = uri.find("nonce=") + 6;
    std::string nonce = uri.substr(at, uri.find('&', at) - at);
    spit(terminal::ide_bridge_dir(TerminalHostKind::VsCode) / "results" / (nonce + ".json"), R"({"nonce":")" + nonce + R"("})");
    // Lives as long as this thread does; the loop below only keeps it in scope until the test is
    // over.
    ProbeAnswerer answerer(terminal::ide_bridge_dir(TerminalHostKind::VsCode) / "requests");
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto status = install_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(fs::exists(woke));
  EXPECT_TRUE(status->responding);
}

TEST_F(IdeBridgeTest, UninstallCleansFoldersManifestAndMarkers) {
  // The launcher fails with a padded message, and the uninstall must still succeed by cleaning up
  // the files itself.
  stand_in_cli("code", 1, "  not installed  ");
  fs::create_directories(extensions() / "mewlark.vscode-bridge-0.1.0");
  fs::create_directories(extensions() / "mewlark.vscode-bridge-0.2.0");
  spit(extensions() / "extensions.json",
       R"([{"b":1,"a":2,"relativeLocation":"x"},{"identifier":{"id":"mewlark.vscode-bridge"}},{"relativeLocation":"y"}])");
  // The marker names a version that has no folder. It is the only key, so the whole file is
  // expected to be gone afterwards and not left as an empty object.
  spit(extensions() / ".obsolete", R"({"mewlark.vscode-bridge-0.0.1":true})");
  auto status = uninstall_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->installed);
  EXPECT_THAT(slurp(dir_.path() / "cli.log"), ::testing::HasSubstr("--uninstall-extension mewlark.vscode-bridge"));
  EXPECT_FALSE(fs::exists(extensions() / "mewlark.vscode-bridge-0.1.0"));
  EXPECT_FALSE(fs::exists(extensions() / ".obsolete"));
  // Entries of others keep their order and values, but a rewrite sorts the keys inside each:
  // "b","a" comes back as "a","b".
  EXPECT_EQ(slurp(extensions() / "extensions.json"), R"([{"a":2,"b":1,"relativeLocation":"x"},{"relativeLocation":"y"}])");

  // Without bridge entries the manifest is not rewritten; a broken one is an error.
  spit(extensions() / "extensions.json", R"([ {"z":1, "a":2} ])");
  // The odd spacing and the "z" before "a" would both change in a rewrite, so an identical text
  // proves that the file was not written.
  ASSERT_TRUE(uninstall_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_).has_value());
  EXPECT_EQ(slurp(extensions() / "extensions.json"), R"([ {"z":1, "a":2} ])");
  spit(extensions() / "extensions.json", "[");
  auto broken = uninstall_ide_bridge(TerminalHostKind::VsCode, "VS Code", services_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), ::testing::StartsWith("failed to unregister VS Code bridge extension from IDE manifest: failed to parse "));
}

TEST_F(IdeBridgeTest, ObsoleteMarkersAndLaunchers) {
  // The bare identifier without a version is also a bridge marker. The returned number counts the
  // markers removed, so a second run gives 0.
  spit(extensions() / ".obsolete", R"({"mewlark.vscode-bridge":true,"keep":1})");
  EXPECT_EQ(clear_obsolete_bridge_markers(extensions()).value(), 1u);
  EXPECT_EQ(slurp(extensions() / ".obsolete"), R"({"keep":1})");
  EXPECT_EQ(clear_obsolete_bridge_markers(extensions()).value(), 0u);
  // A document that is not an object holds no markers, which is not an error.
  spit(extensions() / ".obsolete", "[1]");
  EXPECT_EQ(clear_obsolete_bridge_markers(extensions()).value(), 0u);

  // The rule of every file we edit: a link's file is edited and the link stays; a read-only
  // manifest is left alone, in words.
  const fs::path real = dir_.path() / "dotfiles" / "obsolete.json";
  spit(real, R"({"mewlark.vscode-bridge":true})");
  // The plain file has to go first, since a link cannot be created over an existing name.
  fs::remove(extensions() / ".obsolete");
  fs::create_symlink(real, extensions() / ".obsolete");
  EXPECT_EQ(clear_obsolete_bridge_markers(extensions()).value(), 1u);
  EXPECT_TRUE(fs::is_symlink(extensions() / ".obsolete"));
  // The linked file keeps an empty object where the plain file in the uninstall test was deleted;
  // deleting here would break the user's link.
  EXPECT_EQ(slurp(real), "{}");
  spit(extensions() / "extensions.json", R"([{"identifier":{"id":"mewlark.vscode-bridge"}}])");
  ::chmod((extensions() / "extensions.json").c_str(), 0444);
  // The callback empties the list and returns true to have it written, so the unchanged text
  // checked next shows that the refusal kept the file intact.
  EXPECT_EQ(update_extensions_manifest(extensions() / "extensions.json", [](std::vector<nlohmann::json>& entries) {
              entries.clear();
              return true;
            }),
            std::unexpected((extensions() / "extensions.json").string() + " is read-only; it was left as it is"));
  EXPECT_EQ(slurp(extensions() / "extensions.json"), R"([{"identifier":{"id":"mewlark.vscode-bridge"}}])");
  ::chmod((extensions() / "extensions.json").c_str(), 0644);

  // The editor's own documents: a FIFO in their place is refused at once.
  for (const char* name : {".obsolete", "extensions.json"}) {
    fs::remove(extensions() / name);
    ASSERT_EQ(::mkfifo((extensions() / name).c_str(), 0600), 0);
  }
  // Opening a FIFO for reading normally waits for a writer, and there is none here. Without the
  // check of the file type this call would hang instead of returning an error.
  EXPECT_EQ(clear_obsolete_bridge_markers(extensions()),
            std::unexpected("failed to read " + (extensions() / ".obsolete").string() + ": not a regular file"));
  EXPECT_EQ(read_extensions_manifest(extensions() / "extensions.json"),
            std::unexpected("failed to read " + (extensions() / "extensions.json").string() + ": not a regular file"));
  for (const char* name : {".obsolete", "extensions.json"}) fs::remove(extensions() / name);

  EXPECT_EQ(find_ide_cli(TerminalHostKind::VsCode), std::nullopt);
  // An empty file is enough, since the lookup only needs to find it.
  spit(dir_.path() / "local" / "Programs" / "cursor" / "resources" / "app" / "bin" / "cursor.cmd", "");
  EXPECT_EQ(find_ide_cli(TerminalHostKind::Cursor), dir_.path() / "local" / "Programs" / "cursor" / "resources" / "app" / "bin" / "cursor.cmd");
  stand_in_cli("cursor", 0);
  // With both present, the launcher on PATH is preferred to the one under the local programs
  // folder.
  EXPECT_EQ(find_ide_cli(TerminalHostKind::Cursor), bin_ / "cursor");
  EXPECT_EQ(find_ide_cli(TerminalHostKind::JetBrains), std::nullopt);
}

TEST_F(IdeBridgeTest, EnableSwitchStoresThenReloads) {
  std::vector<std::string> calls;
  // The first callback stores a setting and the second loads the settings again; both write to one
  // list so that their order can be checked.
  BridgeSettingsAccess access{
      [&](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
        calls.push_back(std::string(key) + "=" + std::string(value));
        return {};
      },
      [&]() -> std::expected<void, std::string> {
        calls.push_back("load");
        return {};
      }};
  ASSERT_TRUE(set_ide_bridge_enabled(TerminalHostKind::Cursor, true, access).has_value());
  ASSERT_TRUE(set_ide_bridge_enabled(TerminalHostKind::VsCode, false, access).has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"integrations.cursor_bridge_enabled=true", "load",
                                             "integrations.vscode_bridge_enabled=false", "load"}));
  // When storing fails, the caller gets the store's own message unchanged.
  access.persist = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("settings store unavailable");
  };
  EXPECT_EQ(set_ide_bridge_enabled(TerminalHostKind::VsCode, true, access).error(), "settings store unavailable");
}

}  // namespace
}  // namespace mewlark::agents
