#pragma once
// kitty's remote control for tests: scripted answers, every command recorded.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "mewlark/platform/kitty_remote.h"

namespace mewlark::platform {

class FakeKittyRemote final : public KittyRemote {
 public:
  struct Call {
    std::string listen_on;
    KittyCommand command;
  };
  std::vector<Call> calls;
  // Default: every command succeeds with no data.
  std::function<std::expected<Json, std::string>(const std::string& listen_on, const KittyCommand&)> respond;
  std::expected<Json, std::string> run(const std::string& listen_on, const KittyCommand& command) override;
};

}  // namespace mewlark::platform
