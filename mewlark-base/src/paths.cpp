#include "mewlark/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "mewlark/base/account.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark {

namespace fs = std::filesystem;

namespace {

// Where a process with no folder of its own ends up: the conventional home of accounts that have
// none. Nothing there exists, and an ordinary user cannot create it, so reads find nothing and
// writes fail (no log, no store) instead of landing in a folder other users share, such as /tmp.
constexpr const char* kNoFolder = "/nonexistent";

// An absolute path naming a folder of this user's own.
bool own_folder(const fs::path& dir, bool private_only) {
  if (!dir.is_absolute()) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return !private_only || (st.st_mode & 077) == 0;
}

// The account's home folder from the password file, when it is a folder of ours.
std::optional<fs::path> account_home() {
  const auto& account = own_account();
  if (!account || !own_folder(account->home, false)) return std::nullopt;
  return account->home;
}

// Why a folder named by the environment cannot hold the data, if it cannot. It must be an absolute
// path (a relative one would scatter state into whatever the current directory happens to be) to
// a folder of this user's own: the relay's log, the nonce and the store must not go where another
// user can read or replace them. A folder that does not exist yet may be made where only this
// user (or only root) can make things.
std::optional<std::string> data_folder_refusal(const fs::path& dir) {
  if (!dir.is_absolute()) return "it is a relative path";
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return fmt::format("it belongs to another user (uid {})", st.st_uid);
    return std::nullopt;
  }
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    if (::stat(up.c_str(), &st) != 0) {
      if (up == up.parent_path()) break;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", up.string());
    const bool ours = st.st_uid == ::geteuid() || (st.st_uid == 0 && (st.st_mode & 022) == 0);
    if (!ours) return fmt::format("it does not exist, and {} is open to other users", up.string());
    return std::nullopt;
  }
  return "none of its folders exists";
}

// The data folder named by the environment, in the order of the rule, passing over values that
// cannot hold the data (recorded in `refused` when given).
std::optional<fs::path> data_folder_from_environment(std::vector<RefusedDataFolder>* refused) {
  // Empty values count as absent.
  struct Source {
    const char* variable;
    bool profile;  // the folder is <value>/AppData/Local
  };
  for (const Source source : {Source{"LOCALAPPDATA", false}, Source{"USERPROFILE", true}, Source{"XDG_DATA_HOME", false}}) {
    auto value = env_nonempty(source.variable);
    if (!value) continue;
    if (auto why = data_folder_refusal(fs::path(*value))) {
      if (refused) refused->push_back({source.variable, *value, *why});
      continue;
    }
    return source.profile ? fs::path(*value) / "AppData" / "Local" : fs::path(*value);
  }
  return std::nullopt;
}

}  // namespace

std::vector<RefusedDataFolder> refused_data_folders() {
  std::vector<RefusedDataFolder> refused;
  (void)data_folder_from_environment(&refused);
  return refused;
}

void log_refused_data_folders(const char* target) {
  for (const RefusedDataFolder& r : refused_data_folders())
    MK_WARN(target, "data folder from the environment not used", log::text("variable", r.variable),
            log::text("value", to_valid_utf8(r.value)), log::text("reason", to_valid_utf8(r.reason)));
}

fs::path local_app_data_dir() {
  if (auto dir = data_folder_from_environment(nullptr)) return *dir;
  if (auto v = env_nonempty("HOME")) return fs::path(*v) / ".local" / "share";
  // Without HOME (a service, `env -i`): the account's own home first, where the app started with
  // HOME keeps its data too, so the nonce is found; then the session's private runtime folder.
  if (auto home = account_home()) return *home / ".local" / "share";
  if (auto v = env_nonempty("XDG_RUNTIME_DIR"); v && own_folder(*v, true)) return fs::path(*v);
  return fs::path(kNoFolder);
}

fs::path user_profile_dir() {
  if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v);
  if (auto v = env_nonempty("HOME")) return fs::path(*v);
  if (auto home = account_home()) return *home;
  return fs::path(kNoFolder);
}

fs::path app_data_dir() { return local_app_data_dir() / "Mewlark"; }
fs::path legacy_app_data_dir() { return local_app_data_dir() / "Tindrel"; }
fs::path logs_dir() { return app_data_dir() / "logs"; }
fs::path debug_flag_path() { return logs_dir() / "debug_mode.flag"; }
fs::path session_nonce_path() { return app_data_dir() / "runtime" / "session.nonce"; }

bool debug_mode_enabled() {
  std::error_code ec;
  return fs::exists(debug_flag_path(), ec) && !ec;
}

}  // namespace mewlark
