/*
 * Keeps daily counters of product events in one JSON file and reports their totals. An event is
 * reduced to a key made of listed names, then the file is loaded, pruned to the retention period,
 * changed and written back whole. A summary takes the same load, prune and save path before it
 * adds up the days. Parsing is strict: a store that does not have the expected form is returned as
 * an error and is not overwritten, until clearing removes the file.
 */
#include "mewlark/app/diagnostics/diagnostics_store.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/diagnostics/programs.h"
#include "mewlark/app/settings.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/own_file.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"
#include "mewlark/base/record_keys.h"

namespace mewlark::diagnostics {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Entries in these lists must be lower case with underscores, because match_diagnostic_name folds
// the incoming text to that form before comparing. An entry such as "VS-Code" could not match
// anything.
constexpr std::string_view kIntegrationNames[] = {"vscode", "cursor", "gemini", "wezterm", "shells"};
constexpr std::string_view kPromptNames[] = {"permission", "question"};
constexpr std::string_view kAppNames[] = {"start", "settings_opened"};
constexpr std::string_view kUpdateNames[] = {"check"};

constexpr DiagnosticCategory kCategories[] = {
    {"integration", kIntegrationNames},
    {"prompt", kPromptNames},
    {"app", kAppNames},
    {"update", kUpdateNames},
};

// Must hold the same names as kCategories. diagnostic_counter_key accepts a category from this
// list and then uses the kCategories entry of that name without a null check.
constexpr std::string_view kCategoryNames[] = {"integration", "prompt", "app", "update"};

constexpr std::string_view kOutcomes[] = {"count",     "shown",        "answered", "timeout", "checked",
                                          "ready",     "installed",    "needs_repair", "missing", "inactive",
                                          "failed",    "current",      "available", "unavailable"};

// Used when an event has no outcome and also when its outcome is not in kOutcomes, so an
// unfamiliar outcome still counts.
constexpr std::string_view kDefaultOutcome = "count";
// Thirty days of a few dozen counters take a few tens of KiB.
constexpr size_t kMaxStoreBytes = 1024 * 1024;

// How the parser names a value it did not expect.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores negative whole numbers as this type and non-negative ones as unsigned.
    // Reading each with its own 64-bit type keeps large counts from being printed as negative
    // numbers.
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // dump() adds the quotes and escapes, so the text ab is reported as string "ab".
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// For a `counters` member holding 7 this gives: invalid type: integer `7`, expected a map.
std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Separates a whole number that does not fit from a value of the wrong type. For uint32_t,
// 4294967296 and -1 are an "invalid value", while 1.5 and "1" are an "invalid type". A number
// above the 64-bit range is parsed as floating point, so it is an invalid type as well.
template <class Unsigned>
std::expected<Unsigned, std::string> read_unsigned(const json& value, std::string_view expected) {
  if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<Unsigned>::max())
    return static_cast<Unsigned>(value.get<uint64_t>());
  if (value.is_number_unsigned() || value.is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(value), expected));
  return std::unexpected(invalid_type(value, expected));
}

// Reads the required members of a record and refuses the ones the text gives twice.
struct DuplicateWatch {
  // The kind tells which keys are watched in an object. Arrays, the counters object and whatever
  // else is nested are Other, where nothing is watched.
  enum class Kind { Root, DaysMap, Day, Other };
  struct Frame {
    Kind kind;
    std::vector<std::string> seen;
  };
  std::vector<Frame> frames;
  // The latest key whose value has not been seen yet. An opening object uses it to learn which
  // member it belongs to.
  std::string pending_key;
  // Holds the first problem only. Parsing carries on regardless, and parse_store looks here once
  // the parser is done.
  std::optional<std::string> error;

  // Called by the JSON parser for each event, in text order. This is needed because the parsed
  // object keeps one value per key, so a repeated field can no longer be seen afterwards.
  bool on_event(int depth, json::parse_event_t event, json& parsed) {
    if (depth > 128 && !error) error = "recursion limit exceeded";
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Kind kind = Kind::Other;
        if (event == json::parse_event_t::object_start) {
          // Traced for {"days":{"2025-03-07":{"counters":{}}}}: the outer object is Root, the
          // object under "days" is DaysMap, the dated one is Day and the innermost stays Other.
          if (frames.empty()) kind = Kind::Root;
          else if (frames.back().kind == Kind::Root && pending_key == "days") kind = Kind::DaysMap;
          else if (frames.back().kind == Kind::DaysMap) kind = Kind::Day;
        }
        // Arrays get a frame too, so that each end event removes the frame of its own start.
        frames.push_back({kind, {}});
        pending_key.clear();
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        pending_key.clear();
        break;
      case json::parse_event_t::key: {
        pending_key = parsed.get<std::string>();
        if (frames.empty()) break;
        Frame& frame = frames.back();
        // Only the fixed fields are watched. A day or counter name given twice is not an error;
        // the parser keeps the later value.
        bool watched = (frame.kind == Kind::Root && (pending_key == "version" || pending_key == "days")) ||
                       (frame.kind == Kind::Day && pending_key == "counters");
        if (!watched) break;
        for (const auto& seen : frame.seen)
          if (seen == pending_key && !error) error = fmt::format("duplicate field `{}`", pending_key);
        // The list belongs to this frame, so "counters" may appear once in each day without being
        // taken for a duplicate.
        frame.seen.push_back(pending_key);
        break;
      }
      case json::parse_event_t::value:
        pending_key.clear();
        break;
    }
    // Returning false would make the parser drop the value from its result.
    return true;
  }
};

// Other members of a day are ignored, and an empty counters object is accepted. A single count
// that is negative, fractional or not a number fails the whole day, and with it the whole store.
std::expected<std::map<std::string, uint64_t>, std::string> read_day(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct DiagnosticDay"));
  auto counters = value.find("counters");
  if (counters == value.end()) return std::unexpected(std::string("missing field `counters`"));
  if (!counters->is_object()) return std::unexpected(invalid_type(*counters, "a map"));
  std::map<std::string, uint64_t> out;
  for (const auto& [key, count] : counters->items()) {
    auto number = read_unsigned<uint64_t>(count, "u64");
    if (!number) return std::unexpected(number.error());
    out[key] = *number;
  }
  return out;
}

}  // namespace


// Folds the text, so " Settings-Opened " matches "settings_opened". The view returned is the
// list's own entry, not the folded local copy, so it stays valid after the return.
std::optional<std::string_view> match_diagnostic_name(std::string_view text,
                                                      std::span<const std::string_view> list) {
  std::string folded = ascii_lower(trim_ws(text));
  for (char& c : folded)
    if (c == '-') c = '_';
  for (std::string_view entry : list)
    if (entry == folded) return entry;
  return std::nullopt;
}

// Builds the key from list entries alone, so no free text of an event reaches the file.
// "Integration", "wezterm" and "needs-repair" give "integration.wezterm.needs_repair"; an unlisted
// category or name gives nothing.
std::optional<std::string> diagnostic_counter_key(const QualityDiagnosticEvent& event) {
  auto category = match_diagnostic_name(event.category, kCategoryNames);
  if (!category) return std::nullopt;
  const DiagnosticCategory* matched = nullptr;
  for (const auto& entry : kCategories)
    if (entry.name == *category) matched = &entry;
  // The name is looked up in the list of its own category, so "start" counts under "app" but not
  // under "prompt".
  auto name = match_diagnostic_name(event.name, matched->names);
  if (!name) return std::nullopt;
  std::string_view outcome = kDefaultOutcome;
  if (event.outcome)
    if (auto found = match_diagnostic_name(*event.outcome, kOutcomes)) outcome = *found;
  return fmt::format("{}.{}.{}", *category, *name, outcome);
}

// The folder lies beside the log folder: /a/logs gives /a/diagnostics. A bare relative "logs" has
// no parent, so the folder goes inside it.
std::filesystem::path diagnostics_dir() {
  std::filesystem::path logs = logs_dir();
  std::filesystem::path parent = logs.parent_path();
  if (parent.empty()) return logs / "diagnostics";
  return parent / "diagnostics";
}

Date utc_date(int64_t unix_ms) {
  using namespace std::chrono;
  auto ms = sys_time<milliseconds>(milliseconds(unix_ms));
  // floor rounds towards earlier days, so -1 ms is 1969-12-31. A plain duration_cast would round
  // towards zero and give 1970-01-01.
  return Date(floor<days>(ms));
}

// The padding gives keys such as 2025-03-07, whose text order is also their date order.
std::string day_key(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// Consumes the key from the front: four digits, a dash, one or two digits, a dash, one or two
// digits, and then nothing may remain. "2025-3-7" is therefore accepted although day_key would
// write it padded, while "2025-03-07x" is refused.
std::optional<Date> parse_day_key(std::string_view key) {
  // Reads at most max_digits digits and removes them from `key`, which the helpers share by
  // reference. With four digits at most, `value` cannot overflow.
  auto number = [&key](size_t min_digits, size_t max_digits) -> std::optional<int> {
    size_t n = 0;
    int value = 0;
    while (n < key.size() && n < max_digits && key[n] >= '0' && key[n] <= '9') value = value * 10 + (key[n++] - '0');
    if (n < min_digits) return std::nullopt;
    key.remove_prefix(n);
    return value;
  };
  auto dash = [&key] {
    if (key.empty() || key.front() != '-') return false;
    key.remove_prefix(1);
    return true;
  };
  auto year = number(4, 4);
  if (!year || !dash()) return std::nullopt;
  auto month = number(1, 2);
  if (!month || !dash()) return std::nullopt;
  auto day = number(1, 2);
  if (!day || !key.empty()) return std::nullopt;
  Date date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
            std::chrono::day(static_cast<unsigned>(*day))};
  // The digits can be well formed and still name no real day, such as 2025-02-30.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Uses ordered_json so that members are written in the order they are added, with the version
// ahead of the days.
std::string store_text(const DiagnosticsStore& store) {
  ordered_json days = ordered_json::object();
  for (const auto& [key, day] : store.days) {
    ordered_json counters = ordered_json::object();
    for (const auto& [name, count] : day.counters) counters[name] = count;
    ordered_json entry = ordered_json::object();
    entry["counters"] = std::move(counters);
    days[key] = std::move(entry);
  }
  ordered_json root = ordered_json::object();
  root["version"] = store.version;
  root["days"] = std::move(days);
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<DiagnosticsStore, std::string> parse_store(std::string_view text) {
  DuplicateWatch watch;
  json root;
  try {
    root = json::parse(
        text.begin(), text.end(),
        [&watch](int depth, json::parse_event_t event, json& parsed) { return watch.on_event(depth, event, parsed); });
  } catch (const json::exception& e) {
    std::string message = e.what();
    // Removes the library's prefix, such as "[json.exception.parse_error.101] ", and leaves the
    // readable part of the message.
    if (auto close = message.find("] "); message.starts_with("[json.exception") && close != std::string::npos)
      message.erase(0, close + 2);
    return std::unexpected(message);
  }
  // Checked once the parser has finished, so a syntax error is reported ahead of a duplicate
  // field, and a duplicate ahead of a missing or mistyped one.
  if (watch.error) return std::unexpected(*watch.error);
  if (!root.is_object()) return std::unexpected(invalid_type(root, "struct DiagnosticsStore"));
  auto version = root.find("version");
  if (version == root.end()) return std::unexpected(std::string("missing field `version`"));
  auto days = root.find("days");
  if (days == root.end()) return std::unexpected(std::string("missing field `days`"));

  DiagnosticsStore store;
  // The number only has to fit 32 bits. It is not compared with a known version, and store_text
  // writes it back as read.
  auto number = read_unsigned<uint32_t>(*version, "u32");
  if (!number) return std::unexpected(number.error());
  store.version = *number;
  if (!days->is_object()) return std::unexpected(invalid_type(*days, "a map"));
  for (const auto& [key, value] : days->items()) {
    auto counters = read_day(value);
    if (!counters) return std::unexpected(counters.error());
    store.days[key].counters = std::move(*counters);
  }
  return store;
}

// Keeps three results apart: a failed read is an error, a read that yields no content gives a new
// empty store, and any bytes found must be valid UTF-8 and parse. Callers stop on an error, so a
// refused file is not replaced by an empty store.
std::expected<DiagnosticsStore, std::string> load_diagnostics_store(const std::filesystem::path& dir) {
  // Read on the thread that delivers the page's commands: nothing in its place may hold it.
  auto bytes = read_own_file(dir / kStoreFileName, kMaxStoreBytes, "mewlark_app_lib::diagnostics");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return DiagnosticsStore{};
  if (!is_valid_utf8(**bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_store(**bytes);
}

void prune_diagnostic_days(DiagnosticsStore& store, Date today) {
  const auto today_days = std::chrono::sys_days(today);
  // Today is one of the kept days, hence the minus one: with a retention of 30 on 2025-03-30, the
  // oldest day kept is 2025-03-01.
  const auto cutoff = today_days - std::chrono::days(kRetentionDays - 1);
  std::erase_if(store.days, [&](const auto& entry) {
    auto date = parse_day_key(entry.first);
    // Keys that are not dates are removed, since their age is unknown. Days after today go as
    // well, which can happen when the clock has been set back.
    if (!date) return true;
    auto when = std::chrono::sys_days(*date);
    return when < cutoff || when > today_days;
  });
}

std::expected<void, std::string> save_diagnostics_store(const std::filesystem::path& dir,
                                                        const DiagnosticsStore& store) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return write_file_atomic(dir / kStoreFileName, store_text(store));
}

// Adds up the days it is given and does not check their age, so the store must be pruned first for
// the totals and the day count to fit the retention period.
DiagnosticsSummary summarize_diagnostics(const DiagnosticsStore& store, bool enabled, bool share) {
  DiagnosticsSummary summary;
  summary.enabled = enabled;
  summary.share_diagnostics = share;
  summary.day_count = store.days.size();
  for (const auto& [key, day] : store.days) {
    for (const auto& [name, count] : day.counters) {
      uint64_t& total = summary.counters[name];
      // The room left is compared before adding because unsigned addition would wrap. With a total
      // 3 below the maximum and a count of 5, the result stays at the maximum.
      total = count > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                    : total + count;
    }
  }
  return summary;
}

ordered_json summary_json(const DiagnosticsSummary& summary) {
  namespace key = record_keys::diagnostics_summary;
  ordered_json counters = ordered_json::object();
  // Inside this loop `key` is the counter's name and hides the namespace alias; after the loop
  // `key::` refers to the record's member names again.
  for (const auto& [key, count] : summary.counters) counters[key] = count;
  ordered_json out = ordered_json::object();
  out[key::enabled] = summary.enabled;
  out[key::shareDiagnostics] = summary.share_diagnostics;
  out[key::retentionDays] = summary.retention_days;
  out[key::dayCount] = summary.day_count;
  out[key::counters] = std::move(counters);
  return out;
}

// Stops at the first problem, checking category before name. Only the shape is judged here;
// whether the names are known is left to diagnostic_counter_key.
std::expected<QualityDiagnosticEvent, std::string> read_quality_event(const json& event) {
  constexpr std::string_view kCommand = "record_quality_diagnostic";
  auto refuse = [&](std::string problem) {
    return std::unexpected(argument_error(kCommand, "event", problem));
  };
  if (!event.is_object()) return refuse(invalid_type(event, "struct QualityDiagnosticEvent"));
  QualityDiagnosticEvent out;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"category", &out.category},
                             std::pair<std::string_view, std::string*>{"name", &out.name}}) {
    auto found = event.find(key);
    if (found == event.end()) return refuse(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return refuse(invalid_type(*found, "a string"));
    *target = found->get<std::string>();
  }
  // A missing outcome and a null one both leave the field unset, which later counts as "count".
  // Any other type than a string is refused.
  if (auto outcome = event.find("outcome"); outcome != event.end() && !outcome->is_null()) {
    if (!outcome->is_string()) return refuse(invalid_type(*outcome, "a string"));
    out.outcome = outcome->get<std::string>();
  }
  return out;
}

// False means the event was deliberately not counted, because the setting is off or its names are
// not listed. Both are decided before the file is touched; an error means the store could not be
// loaded or saved.
std::expected<bool, std::string> record_quality_diagnostic(const std::shared_ptr<Storage>& settings,
                                                           const QualityDiagnosticEvent& event) {
  if (!read_bool_setting(settings, "privacy.help_improve", true)) return false;
  auto key = diagnostic_counter_key(event);
  if (!key) return false;
  // Today is taken once, so pruning and the new counter use the same day even if midnight passes
  // during the call.
  const Date today = utc_date(now_unix_ms());
  const auto dir = diagnostics_dir();
  auto store = load_diagnostics_store(dir);
  if (!store) return std::unexpected(store.error());
  prune_diagnostic_days(*store, today);
  // Creates the day and the counter at zero when they are missing, so the first event of a day
  // needs no separate case.
  uint64_t& count = store->days[day_key(today)].counters[*key];
  if (count < std::numeric_limits<uint64_t>::max()) ++count;
  if (auto saved = save_diagnostics_store(dir, *store); !saved) return std::unexpected(saved.error());
  return true;
}

// Counters already stored are reported even when recording is switched off; `enabled` only tells
// the page which case it is.
std::expected<DiagnosticsSummary, std::string> get_local_diagnostics_summary(const std::shared_ptr<Storage>& settings) {
  const bool enabled = read_bool_setting(settings, "privacy.help_improve", true);
  const bool share = read_bool_setting(settings, "privacy.share_diagnostics", false);
  const auto dir = diagnostics_dir();
  auto store = load_diagnostics_store(dir);
  if (!store) return std::unexpected(store.error());
  prune_diagnostic_days(*store, utc_date(now_unix_ms()));
  // Saved although nothing was counted, so that expired days also leave the file when the summary
  // is merely viewed. A failed save fails the summary.
  if (auto saved = save_diagnostics_store(dir, *store); !saved) return std::unexpected(saved.error());
  return summarize_diagnostics(*store, enabled, share);
}

std::expected<void, std::string> clear_local_diagnostics() {
  const auto file = diagnostics_dir() / kStoreFileName;
  std::error_code ec;
  // Whatever lies there, a link or a pipe put in its place too: clearing is how the user gets
  // past a store that is refused.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return {};
  // remove deletes a link itself and not its target. False without an error code means the file
  // vanished after the check, which counts as cleared.
  if (!std::filesystem::remove(file, ec) && ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::expected<std::string, std::string> open_log_folder() {
  const auto dir = logs_dir();
  std::error_code ec;
  // The folder is created first, so there is something to open even before any log has been
  // written.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (auto started = programs::spawn_detached("xdg-open", {dir.string()}); !started)
    return std::unexpected(fmt::format("failed to launch xdg-open: {}", started.error()));
  // The path returned is made valid UTF-8 because it becomes a JSON string; xdg-open was given the
  // path's own bytes.
  return to_valid_utf8(dir.string());
}

}  // namespace mewlark::diagnostics
