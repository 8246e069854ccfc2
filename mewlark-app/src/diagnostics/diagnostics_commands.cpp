/*
 * Connects the page's diagnostics commands to the functions that do the work and turns their
 * results into command results. Each body passes an error string on unchanged and wraps a success
 * as JSON. The settings store is shared into the bodies that need it, so they stay valid after
 * registration.
 */
#include "mewlark/app/diagnostics/diagnostics_commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/diagnostics/diagnostics_store.h"
#include "mewlark/app/diagnostics/report.h"

namespace mewlark::diagnostics {

void register_diagnostics_commands(CommandTable& table, std::shared_ptr<Storage> settings,
                                   std::string_view app_version) {
  table.set_body<commands::OpenLogFolder>([](const CommandCall&) -> CommandResult {
    auto path = open_log_folder();
    if (!path) return std::unexpected(path.error());
    return Json(*path);
  });
  table.set_body<commands::RecordQualityDiagnostic>([settings](const CommandCall&,
                                                               const commands::RecordQualityDiagnostic::Args& args) -> CommandResult {
    // The event's shape is checked before anything is recorded, so a malformed one is an error. A
    // well-formed event that is not counted is a success with the value false.
    auto event = read_quality_event(args.event);
    if (!event) return std::unexpected(event.error());
    auto recorded = record_quality_diagnostic(settings, *event);
    if (!recorded) return std::unexpected(recorded.error());
    return Json(*recorded);
  });
  table.set_body<commands::GetLocalDiagnosticsSummary>([settings](const CommandCall&) -> CommandResult {
    auto summary = get_local_diagnostics_summary(settings);
    if (!summary) return std::unexpected(summary.error());
    // Going through text converts the ordered_json into the Json type that commands return. The
    // replace handler substitutes invalid UTF-8, where the default handler would throw.
    return Json::parse(summary_json(*summary).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
  table.set_body<commands::ExportDiagnosticReport>(
      [settings, version = std::string(app_version)](const CommandCall&) -> CommandResult {
        // The version was copied into a std::string in the capture, because the string_view passed
        // at registration may not outlive this body.
        auto exported = export_diagnostic_report(settings, version);
        if (!exported) return std::unexpected(exported.error());
        return Json::parse(export_json(*exported).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      });
  table.set_body<commands::ClearLocalDiagnostics>([](const CommandCall&) -> CommandResult {
    if (auto cleared = clear_local_diagnostics(); !cleared) return std::unexpected(cleared.error());
    return Json(nullptr);
  });
}

}  // namespace mewlark::diagnostics
