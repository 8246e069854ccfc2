#pragma once
// The account this process runs as, named the same way by every program: the user part of the
// pipe name and the user shown on a session card come from it, never from the environment, so
// that a relay started with another USERNAME (sudo -E, another session) still finds the app.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

struct AccountEntry {
  std::string name;
  std::filesystem::path home;
};

// The entry of `uid` in a password file's text ("name:x:uid:gid:gecos:home:shell" lines); the
// first such line decides.
std::optional<AccountEntry> passwd_entry(std::string_view passwd_text, uint32_t uid);

// The effective user's entry in /etc/passwd, read once per process. The file is read directly
// rather than through the name service: the relay is linked statically and loads no library, and
// the app must name the account exactly as the relay does. An account the file does not list
// (one from a directory service) has none.
const std::optional<AccountEntry>& own_account();
// The own account's name, or its user id in decimal when the password file does not list it.
std::string account_name();
// The user a session card shows: the own account's name, or "user" when the password file does
// not list it.
std::string account_display_name();

}  // namespace mewlark
