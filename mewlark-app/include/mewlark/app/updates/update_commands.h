#pragma once
// Wires check_for_updates and install_available_update into the page's command table.

#include <memory>

namespace mewlark {
class CommandTable;
namespace updates {
class UpdateService;
void register_update_commands(CommandTable& table, std::shared_ptr<UpdateService> service);
}  // namespace updates
}  // namespace mewlark
