/*
 * Answers update checks and runs at most one install at a time per service, on a spawned worker.
 * Both requests go through check_site, which gives either a finished answer or a built updater
 * with a newer release. That pair goes to start_background_update, which replies "downloading" at
 * once, while the worker reports its progress through events. mutex_ guards the registered
 * configuration and the installing flag, and is released before network or disk work starts. Until
 * register_updater has stored a configuration, checks answer "unavailable".
 */
#include "mewlark/app/updates/update_service.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "mewlark/app/event_emitter.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/record_keys.h"

namespace mewlark::updates {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMessageUnavailable = "Update service is not available in this build.";
constexpr std::string_view kMessageCurrent = "Mewlark is up to date.";
constexpr std::string_view kMessageFailed = "Update check failed. Try again later.";
constexpr std::string_view kMessageAvailable = "A Mewlark update is available. Choose Update now when you're ready.";
constexpr std::string_view kMessageAutoDownloading =
    "Update is downloading and will install automatically. Mewlark may close or restart to finish.";
constexpr std::string_view kMessageManualDownloading =
    "Update is downloading. Mewlark may close or restart when installation begins.";
constexpr std::string_view kProgressDownloading = "Downloading update.";
constexpr std::string_view kProgressInstalling = "Installing update. Mewlark may close or restart to finish.";
constexpr std::string_view kProgressInstalled = "Update installed. Restart Mewlark if the new version is not open yet.";

// An empty optional becomes JSON null, so the key is still present in the serialized object.
ordered_json text_or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }
ordered_json number_or_null(const std::optional<uint64_t>& n) { return n ? ordered_json(*n) : ordered_json(); }

// Leaves the available version and the release address empty; callers that found a release fill
// them in afterwards.
UpdateCheckResult fixed_status(std::string_view state, std::string_view message, std::string_view version, bool beta) {
  return UpdateCheckResult{std::string(state), std::string(version), std::string(update_channel(beta)),
                           std::string(message), std::nullopt, std::nullopt};
}

}  // namespace

std::string_view update_channel(bool beta) { return beta ? "Beta" : "Stable"; }

UpdateCheckResult update_status_unavailable(std::string_view installed_version, bool beta) {
  return fixed_status("unavailable", kMessageUnavailable, installed_version, beta);
}
UpdateCheckResult update_status_current(std::string_view installed_version, bool beta) {
  return fixed_status("current", kMessageCurrent, installed_version, beta);
}
UpdateCheckResult update_status_failed(std::string_view installed_version, bool beta) {
  return fixed_status("failed", kMessageFailed, installed_version, beta);
}

// The version goes in exactly as the manifest spells it: "v2.1.0" gives a path ending in
// releases/v2.1.0/notes.html.
std::string release_notes_url(std::string_view version) {
  return fmt::format("{}/releases/{}/notes.html", kUpdateSiteBase, version);
}

ordered_json serialize_update_status(const UpdateCheckResult& result) {
  namespace key = record_keys::update_check_result;
  ordered_json out = ordered_json::object();
  out[key::state] = result.state;
  out[key::installedVersion] = result.installed_version;
  out[key::channel] = result.channel;
  out[key::message] = result.message;
  out[key::availableVersion] = text_or_null(result.available_version);
  out[key::releaseUrl] = text_or_null(result.release_url);
  return out;
}

ordered_json serialize_update_progress(const UpdateProgressEvent& event) {
  namespace key = record_keys::update_progress_event;
  ordered_json out = ordered_json::object();
  out[key::state] = event.state;
  out[key::version] = text_or_null(event.version);
  out[key::downloaded] = number_or_null(event.downloaded);
  out[key::contentLength] = number_or_null(event.content_length);
  out[key::message] = event.message;
  return out;
}

// Error texts can carry bytes that are not valid UTF-8. With the default handler dump would throw
// on them, and on the install worker nothing here would catch it.
std::expected<void, std::string> emit_update_progress(EventEmitter& events, const UpdateProgressEvent& event) {
  return events.emit(events::kUpdate, serialize_update_progress(event).dump(-1, ' ', false,
                                                                         ordered_json::error_handler_t::replace));
}

UpdateService::UpdateService(std::shared_ptr<EventEmitter> events, std::shared_ptr<Storage> settings, Options options)
    : events_(std::move(events)), settings_(std::move(settings)), options_(std::move(options)) {
  // The default worker is detached and never joined, so the work itself must keep alive whatever
  // it uses.
  if (!options_.spawn) options_.spawn = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

std::shared_ptr<UpdateService> UpdateService::create(std::shared_ptr<EventEmitter> events,
                                                     std::shared_ptr<Storage> settings, Options options) {
  // start_background_update calls shared_from_this, which needs the object to be owned by a
  // shared_ptr already.
  return std::shared_ptr<UpdateService>(new UpdateService(std::move(events), std::move(settings), std::move(options)));
}

std::expected<void, std::string> UpdateService::register_updater(UpdaterConfig config) {
  // A trial build on a copy, done before locking because it reads the install tree; its result
  // only tells the caller whether updates can work now.
  auto usable = Updater::build(config);
  std::lock_guard lock(mutex_);
  // Stored even when the trial build failed. Each check builds its updater afresh, so one made
  // after the cause has gone, such as an unreadable file list, can still succeed.
  registered_ = std::move(config);
  if (!usable) return std::unexpected(usable.error());
  return {};
}

std::expected<Updater, std::string> UpdateService::build_updater() const {
  // Copied out under the lock so that the build, which walks the install folder, does not block
  // other callers.
  std::optional<UpdaterConfig> config;
  {
    std::lock_guard lock(mutex_);
    config = registered_;
  }
  if (!config) return std::unexpected(std::string("the updater was not registered at set-up"));
  return Updater::build(std::move(*config));
}

// A set answer means updater and release are empty, so callers test answer before they dereference
// the other two.
UpdateService::SiteCheck UpdateService::answered(UpdateCheckResult answer) {
  SiteCheck site;
  site.answer = std::move(answer);
  return site;
}

// failure_record is only the log text that tells the two callers apart; beta only sets the channel
// named in the answer.
UpdateService::SiteCheck UpdateService::check_site(bool beta, std::string_view failure_record) {
  const std::string& version = options_.installed_version;
  auto updater = build_updater();
  if (!updater) {
    MK_WARN(kLogTarget, "updater plugin is not available", log::display("error", updater.error()));
    return answered(update_status_unavailable(version, beta));
  }
  auto found = updater->check();
  if (!found) {
    MK_WARN(kLogTarget, failure_record, log::display("error", found.error()));
    return answered(update_status_failed(version, beta));
  }
  // An empty release means the site offers nothing newer, not only the same version: with 1.4.0
  // running, an offered 1.4.0-beta.2 sorts lower and also ends here.
  if (!*found) return answered(update_status_current(version, beta));
  SiteCheck site;
  site.updater = std::move(*updater);
  site.release = std::move(**found);
  return site;
}

UpdateCheckResult UpdateService::check_for_updates() {
  const bool beta = read_bool_setting(settings_, "labs.beta_updates", false);
  const bool auto_install = read_bool_setting(settings_, "updates.auto_install", false);
  SiteCheck site = check_site(beta, "update check failed");
  if (site.answer) return std::move(*site.answer);
  // Without automatic installs the updater and release are dropped here. A later install request
  // checks the site again, so it may find a newer version than the one announced.
  if (!auto_install) {
    UpdateCheckResult result = fixed_status("available", kMessageAvailable, options_.installed_version, beta);
    result.available_version = site.release->version;
    result.release_url = release_notes_url(site.release->version);
    return result;
  }
  return start_background_update(std::move(*site.updater), beta, std::move(*site.release),
                                 std::string(kMessageAutoDownloading));
}

// Starts the install whatever the automatic install setting says, since the request itself is the
// consent.
UpdateCheckResult UpdateService::install_available_update() {
  const bool beta = read_bool_setting(settings_, "labs.beta_updates", false);
  SiteCheck site = check_site(beta, "manual update check failed");
  if (site.answer) return std::move(*site.answer);
  return start_background_update(std::move(*site.updater), beta, std::move(*site.release),
                                 std::string(kMessageManualDownloading));
}

UpdateCheckResult UpdateService::start_background_update(Updater updater, bool beta, UpdateRelease release,
                                                         std::string message) {
  // Built before release is moved into the worker's closure, because the reply needs its version.
  UpdateCheckResult result = fixed_status("downloading", message, options_.installed_version, beta);
  result.available_version = release.version;
  {
    std::lock_guard lock(mutex_);
    // Testing and setting the flag under one lock keeps two simultaneous requests from both
    // starting an install. The later one gets the same "downloading" reply but spawns nothing.
    if (installing_) {
      MK_INFO(kLogTarget, "update install already running; joining it", log::text("version", release.version));
      return result;
    }
    installing_ = true;
  }
  // Holding self keeps the service alive until the worker ends. install_finished must run after
  // the install on success and failure alike, or every later request would join an install that is
  // already over.
  options_.spawn([self = shared_from_this(), updater = std::move(updater), release = std::move(release)]() mutable {
    self->run_update_install(std::move(updater), std::move(release));
    self->install_finished();
  });
  return result;
}

void UpdateService::run_update_install(Updater updater, UpdateRelease release) {
  uint64_t downloaded = 0;
  std::optional<uint64_t> announced;
  std::optional<uint64_t> reported;  // the count of the last "downloading" event
  int64_t last_report_ms = 0;
  // Emit failures are ignored here and below, so a lost event does not stop the install.
  auto report = [&] {
    reported = downloaded;
    (void)emit_update_progress(*events_, {"downloading", release.version, downloaded, announced,
                                          std::string(kProgressDownloading)});
  };
  // The callbacks capture locals by reference, which holds because download_and_install calls them
  // before it returns.
  auto on_chunk = [&](size_t length, std::optional<uint64_t> total) {
    // Saturates instead of wrapping: if the count is 10 below the maximum and a piece of 20
    // arrives, it stays at the maximum.
    downloaded = length > std::numeric_limits<uint64_t>::max() - downloaded ? std::numeric_limits<uint64_t>::max()
                                                                            : downloaded + length;
    announced = total;
    const int64_t now_ms = clock().monotonic_ms();
    const bool complete = total && downloaded >= *total;
    // The first piece and any that reaches the announced total are reported at once; the rest are
    // throttled. With an interval of 100 ms and a report at 1000, a piece at 1060 is skipped and
    // one at 1100 is sent.
    if (reported && !complete && now_ms - last_report_ms < options_.progress_interval.count()) return;
    last_report_ms = now_ms;
    report();
  };
  // Runs once the package is on disk but before its signature is verified, so "installing" can
  // still be followed by "failed". If the download itself fails this is not called.
  auto on_finish = [&] {
    // A download without an announced total ends with its full count reported all the same.
    if (reported && *reported != downloaded) report();
    (void)emit_update_progress(*events_, {"installing", release.version, std::nullopt, std::nullopt,
                                          std::string(kProgressInstalling)});
  };
  auto installed = updater.download_and_install(release, on_chunk, on_finish);
  if (installed) {
    (void)emit_update_progress(*events_, {"installed", release.version, std::nullopt, std::nullopt,
                                          std::string(kProgressInstalled)});
    return;
  }
  MK_WARN(kLogTarget, "update download/install failed", log::display("error", installed.error()));
  (void)emit_update_progress(*events_, {"failed", release.version, std::nullopt, std::nullopt,
                                        fmt::format("Update failed: {}", installed.error())});
}

// Clearing the flag under the lock means a waiter on idle_ that tests it under mutex_ cannot miss
// the change.
void UpdateService::install_finished() {
  std::lock_guard lock(mutex_);
  installing_ = false;
  idle_.notify_all();
}

}  // namespace mewlark::updates
