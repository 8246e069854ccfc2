#pragma once
// Folder rules shared by the three programs. Each call reads the environment afresh; it looks at
// folders (who owns them) but changes nothing.

#include <filesystem>
#include <string>
#include <vector>

namespace mewlark {

// LOCALAPPDATA when set and non-empty; else USERPROFILE/AppData/Local when USERPROFILE is
// non-empty; else $XDG_DATA_HOME; else $HOME/.local/share. A value of the first three that is a
// relative path, or names a folder that is not this user's own (or, not made yet, would be made
// where other users can make things), is passed over as if unset. Without any of them: the account's
// home folder (from the password file, when it is ours) /.local/share, else $XDG_RUNTIME_DIR
// when it is a private folder of ours, else a folder that does not exist (so nothing is written):
// never a folder other users share.
std::filesystem::path local_app_data_dir();
// A value of the environment that local_app_data_dir() passes over, and why.
struct RefusedDataFolder {
  std::string variable;
  std::string value;
  std::string reason;
};
std::vector<RefusedDataFolder> refused_data_folders();
// One WARN record "data folder from the environment not used" (`variable`, `value`, `reason`) per
// value passed over, under the program's log target.
void log_refused_data_folders(const char* target);
// USERPROFILE when non-empty, else HOME, else the account's home folder (where the agents keep
// their dot-folders); never a shared folder.
std::filesystem::path user_profile_dir();
// <LocalAppData>/Mewlark
std::filesystem::path app_data_dir();
// <LocalAppData>/Tindrel (the earlier product's folder)
std::filesystem::path legacy_app_data_dir();
// <LocalAppData>/Mewlark/logs
std::filesystem::path logs_dir();
// <LocalAppData>/Mewlark/logs/debug_mode.flag
std::filesystem::path debug_flag_path();
// <LocalAppData>/Mewlark/runtime/session.nonce
std::filesystem::path session_nonce_path();
// True when anything (file or folder, following links) exists at debug_flag_path().
bool debug_mode_enabled();

}  // namespace mewlark
