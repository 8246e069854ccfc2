/*
 * Binds the two update commands to one UpdateService and turns each result into the command's JSON
 * answer. Both handlers capture the shared pointer, so the service lives as long as they do.
 */
#include "mewlark/app/updates/update_commands.h"

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/updates/update_service.h"

namespace mewlark::updates {

void register_update_commands(CommandTable& table, std::shared_ptr<UpdateService> service) {
  auto answer = [](const UpdateCheckResult& result) -> CommandResult {
    // Going through text converts the ordered JSON to Json; the replace handler swaps invalid
    // UTF-8 for U+FFFD, where dump would otherwise throw.
    return Json::parse(serialize_update_status(result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  table.set_body<commands::CheckForUpdates>([service, answer](const CommandCall&) { return answer(service->check_for_updates()); });
  table.set_body<commands::InstallAvailableUpdate>(
      [service, answer](const CommandCall&) { return answer(service->install_available_update()); });
}

}  // namespace mewlark::updates
