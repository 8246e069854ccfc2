// kitty's remote control protocol: each command is a JSON object framed as a terminal control
// string, ESC P @kitty-cmd <json> ESC \, and so is the answer.

#include "local_socket.h"
#include "mewlark/platform/kitty_remote_linux.h"

namespace mewlark::platform {

namespace {

constexpr std::string_view kPrefix = "\x1bP@kitty-cmd";
constexpr std::string_view kSuffix = "\x1b\\";
constexpr auto kKittyTimeout = std::chrono::milliseconds(1500);
constexpr size_t kMaxAnswer = 32u << 20;
// The oldest protocol version with these commands: kitty refuses clients newer than itself only.
const Json kProtocolVersion = Json::array({0, 14, 2});

}  // namespace

std::expected<Json, std::string> LinuxKittyRemote::run(const std::string& listen_on, const KittyCommand& command) {
  // Only a local socket: a TCP address would send our commands off this user's reach.
  std::string_view address = listen_on;
  if (!address.starts_with("unix:"))
    return std::unexpected("kitty's remote control address is not a local socket: " + listen_on);
  address.remove_prefix(5);
  auto socket = LocalSocket::connect(address, "kitty remote control socket");
  if (!socket) return std::unexpected(socket.error());
  Json message{{"cmd", command.cmd}, {"version", kProtocolVersion}, {"no_response", !command.want_answer}};
  if (!command.payload.empty()) message["payload"] = command.payload;
  const auto deadline = std::chrono::steady_clock::now() + kKittyTimeout;
  std::string framed(kPrefix);
  framed += message.dump(-1, ' ', true);
  framed += kSuffix;
  if (auto sent = socket->write_all(framed, deadline); !sent) return std::unexpected(sent.error());
  if (!command.want_answer) return Json(nullptr);
  auto answer = socket->read_until(kSuffix, kMaxAnswer, deadline);
  if (!answer) return std::unexpected(answer.error());
  const size_t start = answer->find(kPrefix);
  if (start == std::string::npos) return std::unexpected(std::string("kitty sent an answer that is not one"));
  auto json = parse_json(std::string_view(*answer).substr(start + kPrefix.size(),
                                                          answer->size() - start - kPrefix.size() - kSuffix.size()));
  if (!json || !json->is_object()) return std::unexpected(std::string("kitty sent an answer that is not JSON"));
  if (!json_bool(*json, "ok").value_or(false)) {
    const std::string* error = json_text(*json, "error");
    return std::unexpected("kitty refused " + command.cmd + ": " + (error ? *error : std::string("no reason given")));
  }
  const Json* data = json_member(*json, "data");
  return data ? *data : Json(nullptr);
}

}  // namespace mewlark::platform

namespace mewlark {
platform::KittyRemote& DefaultBackend<platform::KittyRemote>::instance() {
  static platform::LinuxKittyRemote remote;
  return remote;
}
}  // namespace mewlark
