#pragma once
// The local Markdown report of the quality counters and a few installation facts, written into
// the diagnostics folder on the user's request. Nothing is uploaded.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mewlark/app/diagnostics/diagnostics_store.h"

namespace mewlark {

class Storage;

namespace diagnostics {

inline constexpr std::string_view kExportMessage = "Diagnostic report exported locally. Nothing was uploaded.";

struct DiagnosticExport {
  std::string path;
  std::string message{kExportMessage};
};

struct ReportFacts {
  std::string app_version;
  std::string channel;  // "Beta" or "Stable"
  std::string os_version;
  std::string architecture;
  bool debug_mode = false;
  bool help_improve = true;
  bool share_diagnostics = false;
};

// The trimmed output of `uname -sr`; "Linux" when it cannot be run or prints only white space.
std::string os_version_text();
// The build's target architecture ("x86_64" on this build).
std::string_view build_architecture();
// "mewlark-diagnostics-%Y%m%d-%H%M%S.md" from the UTC time.
std::string report_file_name(int64_t unix_ms);
// The report's exact text (lines joined by a line feed, ending with one).
std::string report_text(const ReportFacts& facts, const DiagnosticsSummary& summary);
nlohmann::ordered_json export_json(const DiagnosticExport& result);

// Body of export_diagnostic_report (the window guard is checked by the dispatcher): prunes and
// saves the store like the summary does, then writes the report and answers its path.
std::expected<DiagnosticExport, std::string> export_diagnostic_report(const std::shared_ptr<Storage>& settings,
                                                                      std::string_view app_version);

}  // namespace diagnostics
}  // namespace mewlark
