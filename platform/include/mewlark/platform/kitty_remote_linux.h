#pragma once
// kitty's remote control spoken on its socket.

#include <expected>
#include <string>

#include "mewlark/platform/kitty_remote.h"

namespace mewlark::platform {

class LinuxKittyRemote final : public KittyRemote {
 public:
  std::expected<Json, std::string> run(const std::string& listen_on, const KittyCommand& command) override;
};

}  // namespace mewlark::platform
