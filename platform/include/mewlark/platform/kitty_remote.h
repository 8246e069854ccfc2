#pragma once
// kitty's remote control: commands sent to a kitty instance over the socket it listens on
// (KITTY_LISTEN_ON in the environment of the programs it runs, set when the user enabled remote
// control with a `listen_on` address). No window system is involved. The Linux backend speaks
// the protocol on the socket itself; the fake answers from a script and records the commands.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/backend.h"
#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark::platform {

struct KittyCommand {
  std::string cmd;  // "ls", "focus-window", "send-text", "close-window"
  Json payload = Json::object();
  // false: kitty sends no answer (its own client asks none for send-text), so only a failure to
  // deliver the command is seen.
  bool want_answer = true;
};

class KittyRemote {
 public:
  virtual ~KittyRemote() = default;
  // Runs one command on the kitty listening at `listen_on` ("unix:/path" or "unix:@name"). Gives
  // the answer's `data` (null when it has none, or when no answer was asked for), or kitty's error.
  virtual std::expected<Json, std::string> run(const std::string& listen_on, const KittyCommand& command) = 0;
};

}  // namespace mewlark::platform

namespace mewlark {
template <>
struct DefaultBackend<platform::KittyRemote> {
  static platform::KittyRemote& instance();
};
}  // namespace mewlark

namespace mewlark::platform {
inline KittyRemote& kitty_remote() { return Backend<KittyRemote>::get(); }
using ScopedKittyRemote = ScopedBackend<KittyRemote>;
}  // namespace mewlark::platform
