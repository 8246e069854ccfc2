#pragma once
// Wires open_log_folder, record_quality_diagnostic, get_local_diagnostics_summary,
// export_diagnostic_report and clear_local_diagnostics into the page's command table.

#include <memory>
#include <string_view>

namespace mewlark {
class CommandTable;
class Storage;
namespace diagnostics {
void register_diagnostics_commands(CommandTable& table, std::shared_ptr<Storage> settings,
                                   std::string_view app_version);
}  // namespace diagnostics
}  // namespace mewlark
