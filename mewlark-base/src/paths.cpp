#include "mewlark/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "mewlark/base/account.h"
#include "mewlark/base/env.h"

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

}  // namespace

fs::path local_app_data_dir() {
  // Empty values count as absent: a relative data folder would scatter state into whatever the
  // current directory happens to be.
  if (auto v = env_nonempty("LOCALAPPDATA")) return fs::path(*v);
  if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v) / "AppData" / "Local";
  if (auto v = env_nonempty("XDG_DATA_HOME")) return fs::path(*v);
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
