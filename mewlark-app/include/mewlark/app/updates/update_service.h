#pragma once
// The two update commands of the settings window and the install task that reports its progress
// with "mewlark:update". The updater is registered once at set-up from the application
// context's update settings; each command reads the channel settings, builds a fresh updater
// and checks the site anew. At most one install task runs at a time: a start while one runs
// joins it (the answer is the same "downloading" record and no second download begins).

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/app/commands/command_protocol.h"
#include "mewlark/app/updates/updater.h"

namespace mewlark {

class EventEmitter;
class Storage;

namespace updates {

inline constexpr std::string_view kLogTarget = "mewlark_app_lib::updates";
// The update site that serves latest.json, without a trailing slash.
inline constexpr std::string_view kUpdateSiteBase = "https://mewlark.zelkora.com";

struct UpdateCheckResult {
  std::string state;  // unavailable, current, available, downloading, failed
  std::string installed_version;
  std::string channel;  // "Beta" or "Stable"
  std::string message;
  std::optional<std::string> available_version;
  std::optional<std::string> release_url;
};

struct UpdateProgressEvent {
  std::string state;  // downloading, installing, installed, failed
  std::optional<std::string> version;
  std::optional<uint64_t> downloaded;
  std::optional<uint64_t> content_length;
  std::string message;
};

std::string_view update_channel(bool beta);
UpdateCheckResult update_status_unavailable(std::string_view installed_version, bool beta);
UpdateCheckResult update_status_current(std::string_view installed_version, bool beta);
UpdateCheckResult update_status_failed(std::string_view installed_version, bool beta);
// "{base}/releases/{version}/notes.html"
std::string release_notes_url(std::string_view version);
// Six keys in their fixed order, absent texts as null.
nlohmann::ordered_json serialize_update_status(const UpdateCheckResult& result);
nlohmann::ordered_json serialize_update_progress(const UpdateProgressEvent& event);
// Emits one "mewlark:update" to every window; the caller drops the error.
std::expected<void, std::string> emit_update_progress(EventEmitter& events, const UpdateProgressEvent& event);

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  // Starts work that must not hold up the caller (the install task).
  using Spawner = std::function<void(std::function<void()>)>;

  struct Options {
    std::string installed_version;
    // Shortest gap between two "downloading" events of one install; the first piece, the piece
    // that completes the announced total and, without a total, the final count are always
    // reported. Zero reports every piece.
    std::chrono::milliseconds progress_interval{std::chrono::milliseconds(100)};
    Spawner spawn;  // default: a detached thread
  };

  static std::shared_ptr<UpdateService> create(std::shared_ptr<EventEmitter> events,
                                               std::shared_ptr<Storage> settings, Options options);

  // The set-up step's registration of the updater with the update settings. The settings are
  // kept even when they cannot build an updater; the commands then answer "unavailable".
  // Error: why the settings cannot build an updater.
  std::expected<void, std::string> register_updater(UpdaterConfig config);
  // A fresh updater from the registered settings. Error when none was registered or the
  // settings cannot build one.
  std::expected<Updater, std::string> build_updater() const;

  // Bodies of the two commands (the window guard is checked by the dispatcher). They block
  // while the update site answers, so they run as asynchronous commands.
  UpdateCheckResult check_for_updates();
  UpdateCheckResult install_available_update();


 private:
  friend struct UpdateServiceProbe;  // a test's view of the install task
  UpdateService(std::shared_ptr<EventEmitter> events, std::shared_ptr<Storage> settings, Options options);
  // Builds the updater and asks the site: either the fixed answer (unavailable, failed with its
  // WARN record, current) or the updater with the release it found.
  struct SiteCheck {
    std::optional<Updater> updater;
    std::optional<UpdateRelease> release;
    std::optional<UpdateCheckResult> answer;
  };
  SiteCheck check_site(bool beta, std::string_view failure_record);
  static SiteCheck answered(UpdateCheckResult answer);
  UpdateCheckResult start_background_update(Updater updater, bool beta, UpdateRelease release, std::string message);
  void run_update_install(Updater updater, UpdateRelease release);
  void install_finished();

  std::shared_ptr<EventEmitter> events_;
  std::shared_ptr<Storage> settings_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<UpdaterConfig> registered_;
  bool installing_ = false;
};

}  // namespace updates
}  // namespace mewlark
