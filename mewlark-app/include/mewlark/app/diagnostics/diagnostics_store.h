#pragma once
// Local quality diagnostics: per-day counters of allow-listed events in
// <LocalAppData>/Mewlark/diagnostics/quality-diagnostics.json, kept for 30 days (today and the
// 29 days before it, by the UTC date). Nothing is sent anywhere. Each command loads the file,
// changes it and writes it back whole; no copy stays in memory.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mewlark {

class Storage;

namespace diagnostics {

inline constexpr std::string_view kStoreFileName = "quality-diagnostics.json";
inline constexpr uint32_t kStoreVersion = 1;
inline constexpr int kRetentionDays = 30;

struct DiagnosticDay {
  std::map<std::string, uint64_t> counters;
  bool operator==(const DiagnosticDay&) const = default;
};

struct DiagnosticsStore {
  uint32_t version = kStoreVersion;
  std::map<std::string, DiagnosticDay> days;  // day key "%Y-%m-%d" -> day
  bool operator==(const DiagnosticsStore&) const = default;
};

// The `event` argument of record_quality_diagnostic.
struct QualityDiagnosticEvent {
  std::string category;
  std::string name;
  std::optional<std::string> outcome;
};

struct DiagnosticsSummary {
  bool enabled = true;
  bool share_diagnostics = false;
  int retention_days = kRetentionDays;
  uint64_t day_count = 0;
  std::map<std::string, uint64_t> counters;  // key -> sum over the stored days
};

struct DiagnosticCategory {
  std::string_view name;
  std::span<const std::string_view> names;
};


// Trims Unicode white space, lower-cases A-Z, turns '-' into '_', and answers the first equal
// entry of the list (the list's own text).
std::optional<std::string_view> match_diagnostic_name(std::string_view text,
                                                      std::span<const std::string_view> list);
// "category.name.outcome" from allow-listed parts, or nullopt when the category or name is not
// on the lists.
std::optional<std::string> diagnostic_counter_key(const QualityDiagnosticEvent& event);

// Parent of the logs folder joined with "diagnostics" (the logs folder itself when it has no
// parent).
std::filesystem::path diagnostics_dir();

// A UTC calendar date.
using Date = std::chrono::year_month_day;
Date utc_date(int64_t unix_ms);
std::string day_key(Date date);
std::optional<Date> parse_day_key(std::string_view key);

// The store file's text: two-space indent, members in the order version, days, counters.
std::string store_text(const DiagnosticsStore& store);
// Strict reader of the store file's text. Error: the parser's message.
std::expected<DiagnosticsStore, std::string> parse_store(std::string_view text);
// A new store when the file cannot be looked at (above all when it is missing); otherwise the
// parsed file. Error: the system's or the parser's text.
std::expected<DiagnosticsStore, std::string> load_diagnostics_store(const std::filesystem::path& dir);
// Removes days that are not dates, older than today minus 29 days, or after today.
void prune_diagnostic_days(DiagnosticsStore& store, Date today);
// Creates the folder and writes the file whole (through a temporary file and a rename).
std::expected<void, std::string> save_diagnostics_store(const std::filesystem::path& dir,
                                                        const DiagnosticsStore& store);
DiagnosticsSummary summarize_diagnostics(const DiagnosticsStore& store, bool enabled, bool share);
// The summary as the page receives it (keys in their fixed order).
nlohmann::ordered_json summary_json(const DiagnosticsSummary& summary);

// Reads the command's `event` argument. Error: the command bridge's argument error.
std::expected<QualityDiagnosticEvent, std::string> read_quality_event(const nlohmann::json& event);

// --- command bodies (the window guards are checked by the dispatcher) ---

// True when a counter was incremented; false when privacy.help_improve is off or the event is
// not on the allow-lists (nothing is read or written then). Usable from native call sites too.
std::expected<bool, std::string> record_quality_diagnostic(const std::shared_ptr<Storage>& settings,
                                                           const QualityDiagnosticEvent& event);
// Loads, prunes and saves the store, then summarises it.
std::expected<DiagnosticsSummary, std::string> get_local_diagnostics_summary(
    const std::shared_ptr<Storage>& settings);
// Deletes the store file when there is one; exported reports stay.
std::expected<void, std::string> clear_local_diagnostics();
// Creates the logs folder, opens it with xdg-open (not waited for) and answers its path.
std::expected<std::string, std::string> open_log_folder();

}  // namespace diagnostics
}  // namespace mewlark
