#include "mewlark/base/paths.h"

#include <system_error>

#include "mewlark/base/env.h"

namespace mewlark {

namespace fs = std::filesystem;

fs::path local_app_data_dir() {
  // Empty values count as absent: a relative data folder would scatter state into whatever the
  // current directory happens to be.
  if (auto v = env_nonempty("LOCALAPPDATA")) return fs::path(*v);
  if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v) / "AppData" / "Local";
  if (auto v = env_nonempty("XDG_DATA_HOME")) return fs::path(*v);
  if (auto v = env_nonempty("HOME")) return fs::path(*v) / ".local" / "share";
  return fs::path("/tmp");
}

fs::path user_profile_dir() {
  if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v);
  if (auto v = env_nonempty("HOME")) return fs::path(*v);
  return fs::path("/tmp");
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
