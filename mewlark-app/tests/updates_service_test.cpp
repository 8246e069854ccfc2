/*
 * Runs the update service from end to end against a local test site: checking for a version,
 * downloading the package, verifying its signature and swapping the installed tree. The fixture
 * builds an installed 5.1.2 tree and a packed 5.2.0 tree; a test publishes a manifest, registers
 * the updater, calls one of the two commands, and then looks at the answer, the recorded progress
 * events and the files on disk. Install tasks run inline unless a test supplies its own spawn, so
 * by default the whole install has ended when the command returns.
 */
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/updates/update_commands.h"
#include "mewlark/app/updates/update_service.h"
#include "mewlark/base/clock.h"
#include "mewlark/storage/storage.h"
#include "mewlark/base/clock_fake.h"
#include "diagnostics_test_support.h"
#include "updates_test_support.h"

namespace mewlark::updates {

// Whether an install task runs, and a wait until none does.
struct UpdateServiceProbe {
  static bool install_running(const UpdateService& service) {
    std::lock_guard lock(service.mutex_);
    return service.installing_;
  }
  // Returns at once with true if no install runs, even with a limit of zero, and false if one is
  // still running when the limit expires.
  static bool wait_until_idle(UpdateService& service, std::chrono::milliseconds limit) {
    std::unique_lock lock(service.mutex_);
    return service.idle_.wait_for(lock, limit, [&service] { return !service.installing_; });
  }
};

namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::shell;

constexpr const char* kDownloading = "Downloading update.";
constexpr const char* kInstalling = "Installing update. Mewlark may close or restart to finish.";
constexpr const char* kInstalled = "Update installed. Restart Mewlark if the new version is not open yet.";

// Holds the two trees, the package made from the new one, the store and the event recorder. The
// program files contain just a version text, so reading bin/mewlark-app tells which tree is
// installed.
class UpdateCommands : public testing::UpdateSiteTest {
 protected:
  void SetUp() override {
    UpdateSiteTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so it has to be checked here
    // before the rest of the setup goes on.
    if (IsSkipped()) return;
    store_ = open_storage_at(dir_.path() / "mewlark.db").value();
    // Both trees are laid out as installs are: programs in bin/, the marker at the root (and the
    // installed tree's list of its files).
    testing::lay_install_tree(install_, {{"bin/mewlark-app", "5.1.2"}});
    fs::create_directories(tree_ / "bin");
    std::ofstream(tree_ / kInstallMarker);
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before tar reads them.
    std::ofstream(tree_ / "bin" / "mewlark-app") << "5.2.0";
    std::ofstream(tree_ / "bin" / "mewlark-hook") << "hook 5.2.0";
    package_ = dir_.path() / "package.tar.gz";
    // Packing "." from inside the tree keeps the paths relative to its root, with no "tree" folder
    // in the package.
    ASSERT_TRUE(shell("tar -czf " + quoted(package_) + " -C " + quoted(tree_) + " ."));
  }

  // Fills in the installed version and, if the test gave none, a spawn that runs the task on the
  // spot. Registers no updater; registered() does that.
  std::shared_ptr<UpdateService> service(UpdateService::Options options = {}) {
    options.installed_version = "5.1.2";
    if (!options.spawn) options.spawn = [](std::function<void()> task) { task(); };
    auto made = UpdateService::create(events_, store_, std::move(options));
    return made;
  }
  // Points at the test site and trusts its certificate and key. The version matches the one
  // service() sets, and the install folder is the tree laid out in SetUp.
  UpdaterConfig config() const {
    UpdaterConfig config;
    config.endpoints = {site_->url("latest.json")};
    config.public_key = testing::base64_of(site_->public_key_file());
    config.current_version = "5.1.2";
    config.install_dir = install_;
    config.ca_file = site_->cert();
    return config;
  }
  std::shared_ptr<UpdateService> registered(UpdateService::Options options = {}) {
    auto made = service(std::move(options));
    EXPECT_TRUE(made->register_updater(config()));
    return made;
  }

  // Publishes `version` with the package and its signature (or the given signature text).
  void publish(const std::string& version, std::optional<std::string> signature = std::nullopt) const {
    // The default signature is made from the package as it is now. A test that repacks the tree
    // must do so before publishing, or the signature and the file size will belong to the old
    // package.
    nlohmann::json manifest = {{"version", version},
                               {"notes", "Fixes."},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", site_->url("package.tar.gz")},
                                   {"signature", signature.value_or(site_->sign(package_))}}}}}};
    site_->serve("latest.json", manifest.dump());
    site_->serve("package.tar.gz", read_file(package_).value());
  }

  // Parses everything recorded so far, and checks on the way that each event has the update name
  // and went to all windows.
  std::vector<nlohmann::json> update_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : events_->events) {
      EXPECT_EQ(event.event, "mewlark:update");
      EXPECT_EQ(event.window, "");  // every window
      out.push_back(nlohmann::json::parse(event.payload));
    }
    return out;
  }

  // A package large enough to arrive in several pieces (random bytes do not compress).
  bool pack_large_tree() {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    std::string noise(400'000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    fs::create_directories(tree_ / "share");
    std::ofstream(tree_ / "share" / "noise.bin", std::ios::binary) << noise;
    return shell("tar -czf " + quoted(package_) + " -C " + quoted(tree_) + " .");
  }

  // The event expected for version 5.2.0. Callers pass nullptr for a count that must be JSON null,
  // as in the installing, installed and failed states.
  static nlohmann::json progress(const char* state, nlohmann::json downloaded, nlohmann::json total, std::string message) {
    return {{"state", state}, {"version", "5.2.0"}, {"downloaded", downloaded}, {"contentLength", total}, {"message", message}};
  }

  // Must stay ahead of install_ and tree_, whose initialisers read its path; members are
  // initialised in the order they are declared.
  testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
  std::shared_ptr<testing::RecordingEmitter> events_ = std::make_shared<testing::RecordingEmitter>();
  fs::path install_ = dir_.path() / "opt" / "mewlark";
  fs::path tree_ = dir_.path() / "tree";
  fs::path package_;
};

TEST_F(UpdateCommands, WithoutAnUpdaterBothAnswerUnavailable) {
  testing::LogCapture logs;
  auto unregistered = service();
  auto broken = service();
  // Registration fails for want of an endpoint, and the service must then behave just like one
  // that was never registered.
  UpdaterConfig empty = config();
  empty.endpoints.clear();
  EXPECT_EQ(broken->register_updater(empty).error(), "no update endpoint is configured");
  for (auto* updates : {unregistered.get(), broken.get()}) {
    for (const auto& result : {updates->check_for_updates(), updates->install_available_update()}) {
      EXPECT_EQ(serialize_update_status(result).dump(),
                R"({"state":"unavailable","installedVersion":"5.1.2","channel":"Stable",)"
                R"("message":"Update service is not available in this build.","availableVersion":null,"releaseUrl":null})");
    }
  }
  // Two services times two commands gives four warnings.
  EXPECT_EQ(logs.matching("WARN mewlark_app_lib::updates: updater plugin is not available").size(), 4u);
  EXPECT_TRUE(events_->events.empty());
}

TEST_F(UpdateCommands, NothingNewerIsCurrentOnEitherChannel) {
  publish("5.1.2");
  auto updates = registered();
  struct Case {
    std::optional<std::string> stored;
    const char* channel;
  };
  // The case without a stored value has to come first, because the setting written by a later case
  // stays in the store. The value "1" selects Beta just as "true" does.
  for (const auto& c : {Case{std::nullopt, "Stable"}, Case{"false", "Stable"}, Case{"true", "Beta"}, Case{"1", "Beta"}}) {
    if (c.stored) { ASSERT_TRUE(store_->set_setting("labs.beta_updates", *c.stored)); }
    for (const auto& result : {updates->check_for_updates(), updates->install_available_update()}) {
      EXPECT_EQ(result.state, "current");
      EXPECT_EQ(result.message, "Mewlark is up to date.");
      EXPECT_EQ(result.channel, c.channel) << c.stored.value_or("(missing)");
    }
  }
  // A pre-release sorts below its own release, so 5.1.2-rc.9 is older than the installed 5.1.2 and
  // is not offered.
  publish("5.1.2-rc.9");
  EXPECT_EQ(updates->check_for_updates().state, "current");
  EXPECT_TRUE(events_->events.empty());
  EXPECT_EQ(read_file(install_ / "bin" / "mewlark-app").value(), "5.1.2");
}

TEST_F(UpdateCommands, AvailableWithAutomaticInstallOff) {
  publish("5.2.0");
  // No updates.auto_install value is stored, so the check only reports the version: no event is
  // sent and the old program file stays.
  auto result = registered()->check_for_updates();
  EXPECT_EQ(serialize_update_status(result).dump(),
            R"({"state":"available","installedVersion":"5.1.2","channel":"Stable",)"
            R"("message":"A Mewlark update is available. Choose Update now when you're ready.",)"
            R"("availableVersion":"5.2.0","releaseUrl":"https://mewlark.zelkora.com/releases/5.2.0/notes.html"})");
  EXPECT_TRUE(events_->events.empty());
  EXPECT_EQ(read_file(install_ / "bin" / "mewlark-app").value(), "5.1.2");
}

TEST_F(UpdateCommands, InstallReportsProgressAndSwapsTheTree) {
  publish("5.2.0");
  const uint64_t size = fs::file_size(package_);
  // An interval of zero turns throttling off. The answer still says "downloading" although the
  // inline task has already finished, since it describes the start of the install.
  auto result = registered({.progress_interval = std::chrono::milliseconds(0)})->install_available_update();
  EXPECT_EQ(serialize_update_status(result).dump(),
            R"({"state":"downloading","installedVersion":"5.1.2","channel":"Stable",)"
            R"("message":"Update is downloading. Mewlark may close or restart when installation begins.",)"
            R"("availableVersion":"5.2.0","releaseUrl":null})");
  auto events = update_events();
  // How many download events arrive depends on how the data is split up, so only the last three
  // are fixed: the complete download, then installing, then installed.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), progress("installed", nullptr, nullptr, kInstalled));
  EXPECT_EQ(events[events.size() - 2], progress("installing", nullptr, nullptr, kInstalling));
  EXPECT_EQ(events[events.size() - 3], progress("downloading", size, size, kDownloading));
  EXPECT_EQ(read_file(install_ / "bin" / "mewlark-app").value(), "5.2.0");
  EXPECT_EQ(read_file(install_ / "bin" / "mewlark-hook").value(), "hook 5.2.0");
}

TEST_F(UpdateCommands, AutomaticInstallStartsFromTheCheck) {
  publish("5.2.0");
  ASSERT_TRUE(store_->set_setting("updates.auto_install", "true"));
  ASSERT_TRUE(store_->set_setting("labs.beta_updates", "true"));
  auto result = registered()->check_for_updates();
  // A plain check starts the install here because updates.auto_install is on; the beta setting
  // changes only the channel that is reported.
  EXPECT_EQ(result.state, "downloading");
  EXPECT_EQ(result.channel, "Beta");
  EXPECT_EQ(result.message,
            "Update is downloading and will install automatically. Mewlark may close or restart to finish.");
  EXPECT_EQ(result.available_version, "5.2.0");
  EXPECT_EQ(result.release_url, std::nullopt);
  EXPECT_EQ(update_events().back()["state"], "installed");
  EXPECT_EQ(read_file(install_ / "bin" / "mewlark-app").value(), "5.2.0");
}

TEST_F(UpdateCommands, MissingContentLengthGivesNullTotals) {
  ASSERT_TRUE(pack_large_tree());
  publish("5.2.0");
  // Replaces what publish() served with the same bytes but no length header, so the total is
  // unknown for the whole download.
  site_->serve("package.tar.gz", read_file(package_).value(), 200, /*content_length=*/false);
  registered({.progress_interval = std::chrono::milliseconds(0)})->install_available_update();
  auto events = update_events();
  ASSERT_GE(events.size(), 4u);
  uint64_t previous = 0;
  // Skips the last two events, installing and installed. With five events, i runs from 0 to 2. The
  // minimum of four above therefore guarantees at least two download events, enough to see the
  // count grow.
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["state"], "downloading");
    EXPECT_TRUE(events[i]["contentLength"].is_null());
    EXPECT_GT(events[i]["downloaded"].get<uint64_t>(), previous);
    previous = events[i]["downloaded"].get<uint64_t>();
  }
  // The last count must reach the full package size even though no total was ever announced.
  EXPECT_EQ(previous, fs::file_size(package_));
  EXPECT_EQ(events.back()["state"], "installed");
}

TEST_F(UpdateCommands, ProgressIsThrottledButFirstAndLastPiecesAreReported) {
  ASSERT_TRUE(pack_large_tree());
  publish("5.2.0");
  FakeClock still;  // no time passes: only the first and the completing piece are reported
  ScopedClock scoped(still);
  registered()->install_available_update();
  auto events = update_events();
  // The first piece, the completing piece, installing and installed. The package is large so that
  // the first piece is not already the whole of it, which the size comparison below relies on.
  ASSERT_EQ(events.size(), 4u);
  const uint64_t size = fs::file_size(package_);
  EXPECT_LT(events[0]["downloaded"].get<uint64_t>(), size);
  EXPECT_EQ(events[1], progress("downloading", size, size, kDownloading));
  EXPECT_EQ(events[3]["state"], "installed");

  // Without a total the final count is reported before "installing".
  events_->events.clear();
  site_->serve("package.tar.gz", read_file(package_).value(), 200, /*content_length=*/false);
  registered()->install_available_update();
  events = update_events();
  ASSERT_EQ(events.size(), 4u);
  // The count is complete but the total stays null: the end of the download is known only once the
  // data stops.
  EXPECT_EQ(events[1], progress("downloading", size, nullptr, kDownloading));
  EXPECT_EQ(events[2]["state"], "installing");
}

TEST_F(UpdateCommands, BadSignatureIsNeverInstalled) {
  publish("5.2.0", site_->sign(package_, false, /*other_key=*/true));
  testing::LogCapture logs;
  registered()->install_available_update();
  auto events = update_events();
  ASSERT_GE(events.size(), 3u);
  // "Installing" is reported before the signature is judged, so even a refused package passes
  // through that state and then ends in "failed".
  EXPECT_EQ(events[events.size() - 2]["state"], "installing");
  EXPECT_EQ(events.back(), progress("failed", nullptr, nullptr, "Update failed: signature was made with a different key"));
  EXPECT_EQ(logs.matching("update download/install failed").size(), 1u);

  // Same key, other bytes: the package on the site was replaced after signing.
  events_->events.clear();
  publish("5.2.0");
  // The manifest still carries the signature of the original bytes, so the key matches but the
  // content does not.
  site_->serve("package.tar.gz", read_file(package_).value() + "tampered");
  registered()->install_available_update();
  EXPECT_EQ(update_events().back(),
            progress("failed", nullptr, nullptr,
                     "Update failed: signature verification failed: the package does not match its signature"));
  EXPECT_EQ(read_file(install_ / "bin" / "mewlark-app").value(), "5.1.2");
  // The install folder must be the only entry beside itself: a refused update may leave no
  // unpacked or set-aside tree next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_.parent_path()), {}), 1);
}

TEST_F(UpdateCommands, FailedDownloadEndsWithoutInstalling) {
  publish("5.2.0");
  site_->serve("package.tar.gz", "gone", 404);
  registered()->install_available_update();
  auto events = update_events();
  // The error answer is not counted as downloaded data, so no download or installing event comes
  // before the failure.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], progress("failed", nullptr, nullptr,
                                "Update failed: download failed: the server answered with status code 404"));
}

TEST_F(UpdateCommands, FailedChecksAnswerFailed) {
  site_->serve("latest.json", "oops", 500);
  testing::LogCapture logs;
  auto updates = registered();
  EXPECT_EQ(updates->check_for_updates().message, "Update check failed. Try again later.");
  EXPECT_EQ(updates->install_available_update().state, "failed");
  // Each command logs its own message for the same server error, so each of the two warnings is
  // expected exactly once.
  EXPECT_EQ(logs.matching("WARN mewlark_app_lib::updates: update check failed").size(), 1u);
  EXPECT_EQ(logs.matching("WARN mewlark_app_lib::updates: manual update check failed").size(), 1u);
  EXPECT_NE(logs.matching("status code 500").size(), 0u);
}

TEST_F(UpdateCommands, OneInstallAtATime) {
  publish("5.2.0");
  std::vector<std::function<void()>> started;
  // Keeps the task instead of running it, which holds the install in its running state until the
  // test calls it.
  auto updates = registered({.spawn = [&started](std::function<void()> task) { started.push_back(std::move(task)); }});
  EXPECT_EQ(updates->install_available_update().state, "downloading");
  EXPECT_TRUE(UpdateServiceProbe::install_running(*updates));
  EXPECT_EQ(updates->install_available_update().state, "downloading");  // joins the running one
  // The second call gave the same answer but started no second task.
  ASSERT_EQ(started.size(), 1u);
  started[0]();
  EXPECT_FALSE(UpdateServiceProbe::install_running(*updates));
  // The limit of zero means the service must be idle already, without any waiting.
  EXPECT_TRUE(UpdateServiceProbe::wait_until_idle(*updates, std::chrono::milliseconds(0)));
  EXPECT_EQ(update_events().back()["state"], "installed");
}

TEST_F(UpdateCommands, CommandsAreForTheSettingsWindowOnly) {
  publish("5.1.2");
  // The table's own tasks run inline too, so the answer is there when call_command returns.
  CommandTable table([](std::function<void()> task) { task(); });
  register_update_commands(table, registered());
  for (auto name : {"check_for_updates", "install_available_update"}) {
    // The command is refused by window label before it gives any state; the same call from
    // "settings" gets through.
    EXPECT_EQ(testing::call_command(table, "main", name).error, "command not allowed from webview 'main'");
    auto answered = testing::call_command(table, "settings", name);
    ASSERT_TRUE(answered.value) << answered.error.value_or("");
    EXPECT_EQ((*answered.value)["state"], "current");
  }
}

}  // namespace
}  // namespace mewlark::updates
