/*
 * Builds the name of a pipe in the Windows form from a cleaned user part and a nonce, taking the
 * user part from the account name when the caller gives only a nonce.
 */
#include "mewlark/base/pipe_name.h"

#include "mewlark/base/account.h"
#include "mewlark/base/text.h"

namespace mewlark {

// Characters outside the kept set are dropped, not replaced: "Dev.User_7" gives "devuser_7".
std::string pipe_user_part(const std::optional<std::string>& username) {
  if (!username || !is_valid_utf8(*username)) return "default";
  std::string out;
  for (char c : *username) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string pipe_name_for(std::string_view user_part, std::string_view nonce) {
  std::string name = "\\\\.\\pipe\\mewlark-";
  name.append(user_part).append("-").append(nonce);
  return name;
}

std::string pipe_name_for(std::string_view nonce) {
  return pipe_name_for(pipe_user_part(account_name()), nonce);
}

}  // namespace mewlark
