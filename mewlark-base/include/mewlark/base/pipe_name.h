#pragma once
// The per-user, per-launch pipe name both the application and the helpers derive.

#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

// User part from a user name: "default" when absent or not valid UTF-8; otherwise the ASCII
// letters, digits, '-' and '_' in order, lower-cased (possibly empty).
std::string pipe_user_part(const std::optional<std::string>& username);
// "\\.\pipe\mewlark-<user>-<nonce>" with the user part from the account this process runs as
// (account_name()), whatever USERNAME says: the socket folder is private to the user and the
// peer's uid is checked, so the account is what both ends must agree on.
std::string pipe_name_for(std::string_view nonce);
std::string pipe_name_for(std::string_view user_part, std::string_view nonce);

// The pipe server's own note on every line it hands on that names a process chain or an agent: the
// client process as the kernel named it when it connected, and the chain of its parents as the
// process table showed them then, {"pid": N, "chain": [N, parent, ...]} (pid 0 and an empty chain
// when unknown). Whatever a client sent under this name is replaced: the application proves with
// it that the chain and the agent a line names are its sender's own. Here, beside the pipe's name,
// because the terminal actions that check it do not speak the pipe themselves.
inline constexpr std::string_view kPipePeerKey = "mewlark_pipe_peer";

}  // namespace mewlark
