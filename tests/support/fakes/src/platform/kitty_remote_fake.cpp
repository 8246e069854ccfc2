/*
 * Records each command before `respond` is asked; without `respond`, the answer is a JSON null.
 */
#include "mewlark/platform/kitty_remote_fake.h"

namespace mewlark::platform {

std::expected<Json, std::string> FakeKittyRemote::run(const std::string& listen_on, const KittyCommand& command) {
  calls.push_back({listen_on, command});
  if (respond) return respond(listen_on, command);
  return Json(nullptr);
}

}  // namespace mewlark::platform
