/*
 * Builds a Markdown diagnostics report and writes it into the diagnostics directory. The export
 * first gathers the facts from settings, a short uname run and the build target. It then loads,
 * prunes and saves the counter store, and renders the report from that pruned store, so file and
 * store agree. A store, directory or write step that fails ends the export with its error text,
 * while a failed uname only costs detail.
 */
#include "mewlark/app/diagnostics/report.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/app/settings.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/base/time.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/platform/child_process.h"

namespace mewlark::diagnostics {
namespace {

// The export waits for uname, so this bounds how long it can be held up there.
constexpr auto kOsVersionLimit = std::chrono::seconds(5);
constexpr std::string_view kFallbackOsVersion = "Linux";

std::string_view channel_label(bool beta) { return beta ? "Beta" : "Stable"; }

}  // namespace

std::string os_version_text() {
  platform::ChildSpec spec{.program = "uname", .args = {"-sr"}, .set_env = {}, .capture_stdout = true};
  auto run = platform::child_process().run(spec, {.time_limit = kOsVersionLimit});
  if (!run) return std::string(kFallbackOsVersion);
  // Trimming drops the newline uname ends with, so "Linux 6.1.0\n" fits on one report line. The
  // copy is made in the same expression, while the converted text still exists.
  std::string text(trim_ws(to_valid_utf8(run->stdout_bytes)));
  return text.empty() ? std::string(kFallbackOsVersion) : text;
}

// Decided at compile time, so it names the build and not the machine: a 32-bit x86 build on a
// 64-bit kernel still gives "x86".
std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

// The name depends on the time stamp alone, so two exports with the same stamp share a name and
// the later one replaces the earlier.
std::string report_file_name(int64_t unix_ms) {
  return fmt::format("mewlark-diagnostics-{}.md", utc_compact_stamp(unix_ms));
}

std::string report_text(const ReportFacts& facts, const DiagnosticsSummary& summary) {
  std::vector<std::string> lines = {
      "# Mewlark Diagnostic Report",
      "",
      "This report was created locally by explicit user action. It has not been uploaded.",
      "",
      "## Product",
      fmt::format("- App version: {}", facts.app_version),
      fmt::format("- Build channel: {}", facts.channel),
      fmt::format("- OS version: {}", facts.os_version),
      fmt::format("- Architecture: {}", facts.architecture),
      fmt::format("- Debug mode: {}", facts.debug_mode),
      fmt::format("- Help improve Mewlark: {}", facts.help_improve),
      fmt::format("- Share diagnostics with Mewlark: {}", facts.share_diagnostics),
      "",
      "## Local Aggregate Counters",
  };
  // Keeps the section from being an empty heading when nothing was counted.
  if (summary.counters.empty()) lines.emplace_back("- No local aggregate counters recorded.");
  for (const auto& [key, count] : summary.counters) lines.push_back(fmt::format("- {}: {}", key, count));
  lines.emplace_back("");
  lines.emplace_back("## Excluded By Policy");
  lines.emplace_back(
      "- Prompts, replies, transcripts, terminal output, commands, file paths, raw payloads, raw logs, credentials, "
      "and crash dumps are not included.");
  // The join puts a newline between elements only, so this empty last element is what ends the
  // file with one.
  lines.emplace_back("");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

nlohmann::ordered_json export_json(const DiagnosticExport& result) {
  namespace key = record_keys::diagnostic_export;
  // The ordered variant keeps insertion order, so the path comes before the message in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key::path] = result.path;
  out[key::message] = result.message;
  return out;
}

std::expected<DiagnosticExport, std::string> export_diagnostic_report(const std::shared_ptr<Storage>& settings,
                                                                      std::string_view app_version) {
  const auto dir = diagnostics_dir();
  ReportFacts facts;
  facts.app_version = std::string(app_version);
  facts.channel = std::string(channel_label(read_bool_setting(settings, "labs.beta_updates", false)));
  facts.os_version = os_version_text();
  facts.architecture = std::string(build_architecture());
  facts.debug_mode = debug_mode_enabled();
  facts.help_improve = read_bool_setting(settings, "privacy.help_improve", true);
  facts.share_diagnostics = read_bool_setting(settings, "privacy.share_diagnostics", false);

  // One clock reading serves both the pruning date and the file name, so the two cannot fall on
  // different days around midnight.
  const int64_t now_ms = now_unix_ms();
  auto store = load_diagnostics_store(dir);
  if (!store) return std::unexpected(store.error());
  prune_diagnostic_days(*store, utc_date(now_ms));
  // The pruned store is saved before the report is written, so a later failure still leaves the
  // pruning in place.
  if (auto saved = save_diagnostics_store(dir, *store); !saved) return std::unexpected(saved.error());

  std::error_code ec;
  // The error_code form reports failure without throwing, and a directory that already exists is
  // no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const auto path = dir / report_file_name(now_ms);
  const auto summary = summarize_diagnostics(*store, facts.help_improve, facts.share_diagnostics);
  // Through a temporary file renamed over the name: whatever lay there (a FIFO no one reads) cannot
  // hold the command.
  if (auto written = write_file_atomic(path, report_text(facts, summary)); !written)
    return std::unexpected(written.error());
  // A Linux path may hold bytes that are not UTF-8, and the JSON library by default throws on
  // these when it serializes a string.
  return DiagnosticExport{to_valid_utf8(path.string())};
}

}  // namespace mewlark::diagnostics
