#pragma once
// The log pipeline: records with a level, a target (module path), a fixed message and named
// fields, filtered by directives, written to standard error and to a daily file (UTC date)
// through a background writer with a bounded queue that drops instead of blocking.
//
//   MK_INFO("mewlark_ipc::server", "pipe server listening", log::text("pipe_name", name));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mewlark::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named field with its value already rendered for the record.
struct Field {
  std::string name;
  std::string value;
};

// A field given as text: written in double quotes with escapes.
Field text(std::string_view name, std::string_view value);
// A field given for display (paths, error texts): written plainly, but with every control
// character escaped as in text fields, so that no value can start a record line of its own.
Field display(std::string_view name, std::string_view value);
Field display(std::string_view name, const std::filesystem::path& value);
inline Field display(std::string_view name, const char* value) {
  return display(name, std::string_view(value));
}
inline Field display(std::string_view name, const std::string& value) {
  return display(name, std::string_view(value));
}
Field boolean(std::string_view name, bool value);
Field number(std::string_view name, double value);
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
Field number(std::string_view name, I value) {
  return Field{std::string(name), std::to_string(value)};
}
// A field that may be missing: "none" when absent, else a text field or a number.
template <class T>
Field maybe(std::string_view name, const std::optional<T>& value) {
  if (!value) return display(name, "none");
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return text(name, *value);
  } else {
    return number(name, *value);
  }
}
// The text rendering of a text field's value ("a\"b" for a"b).
std::string quote(std::string_view value);
// The rendering of a display field's value: the text as valid UTF-8 with control characters
// (C0, DEL and C1) escaped ("\n", "\u{1b}"); nothing else changes.
std::string escape_controls(std::string_view value);

// Level directives: a bare level ("info"), or target=level ("mewlark_ipc::server=debug"),
// separated by commas. Levels: trace, debug, info, warn, error, off (any ASCII case).
// A record passes when the most specific directive whose target is a prefix of the record's
// target (or the bare level) allows its level; with no matching directive it does not pass.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter single(Level level);
  bool allows(Level level, std::string_view target) const;
  // The finest level any directive lets through (for a quick early check).
  std::optional<Level> finest() const;

 private:
  struct Directive {
    std::string target;          // empty: the bare level
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

// The record layout shared by both sinks:
// "2026-12-14T09:23:51.123456Z  INFO target: message a=1 b=\"x\"".
std::string format_record(int64_t unix_us, Level level, std::string_view target,
                          std::string_view message, std::span<const Field> fields, bool colour);
std::string format_utc_timestamp(int64_t unix_us);

// A day's log file stops growing at this size: one record says so, and the rest of the day's
// records are dropped (a looping fault must not fill the disk).
inline constexpr uint64_t kDailyLogCapBytes = 50ull * 1024 * 1024;

// How many days of daily files are kept: a day's file can reach the cap above, so without a
// limit the folder would grow by that much every day.
inline constexpr size_t kDailyLogKeepDays = 7;

// Appends lines to "<dir>/<prefix>.<UTC date>" on its own thread. The queue holds `capacity`
// lines; a line that finds it full is dropped. The folder and the files are the
// owner's alone (0700 and 0600). Once the day's file holds `max_file_bytes` (every process
// writing to it counts), one record tells so and further lines of that day are dropped. The
// process that creates a day's file removes the files of that prefix beyond the newest
// `keep_days` (0: keeps every day).
class DailyFileWriter {
 public:
  DailyFileWriter(std::filesystem::path dir, std::string prefix, size_t capacity = 128'000,
                  uint64_t max_file_bytes = kDailyLogCapBytes, size_t keep_days = kDailyLogKeepDays);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens today's file (creating the folder once more when it is missing) and starts the thread.
  // Without `writer_thread`, submit() writes each line itself before it returns.
  std::expected<void, std::string> start(int64_t now_unix_us, bool writer_thread = true);
  // Queues one line (without its line break) stamped with the record's time.
  void submit(std::string line, int64_t unix_us);
  // Blocks until every queued line is written (tests and orderly exits only).
  void drain();

 private:
  struct Impl;
  Impl* impl_;
};

struct PipelineConfig {
  Filter filter = Filter::single(Level::Info);
  bool console = true;          // copy records to standard error
  bool console_colour = true;   // colour codes on the console copy
  std::optional<std::filesystem::path> file_dir;  // no file sink when absent
  std::string file_prefix = "mewlark.log";
  // Records reach the file on the emitting thread instead of a writer thread: for a program that
  // lives a few milliseconds and logs a handful of records, the thread costs more than the writes.
  bool synchronous_file = false;
  size_t queue_capacity = 128'000;
  uint64_t max_file_bytes = kDailyLogCapBytes;
  size_t keep_days = kDailyLogKeepDays;
  // A file that cannot be opened leaves the pipeline without its file sink (file_sink_error()
  // tells why) instead of failing the install.
  bool file_optional = false;
};

// The process-wide pipeline, installed for as long as this handle lives: its end writes what is
// queued and removes the pipeline (records after it go nowhere), so that another may be installed.
// The relay lets its pipeline go at the end of its run; the desktop application keeps its own.
class [[nodiscard]] InstalledPipeline {
 public:
  InstalledPipeline(InstalledPipeline&& other) noexcept;
  InstalledPipeline& operator=(InstalledPipeline&&) = delete;
  InstalledPipeline(const InstalledPipeline&) = delete;
  InstalledPipeline& operator=(const InstalledPipeline&) = delete;
  ~InstalledPipeline();
  // Leaves the pipeline installed for the rest of the process: for a program whose records may
  // come from any thread until it ends.
  void keep_until_exit() { owns_ = false; }

 private:
  friend std::expected<InstalledPipeline, std::string> install(PipelineConfig config);
  InstalledPipeline() = default;
  bool owns_ = true;
};

// Installs the process-wide pipeline; one at a time.
std::expected<InstalledPipeline, std::string> install(PipelineConfig config);
// Why the installed pipeline has no file sink although one was asked for; nullopt otherwise.
std::optional<std::string> file_sink_error();
// Waits until the file writer has written everything queued so far (before a helper exits).
void flush();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

// The filter rule of the application: `filter_env` when it parses, else "debug" when the debug
// flag is on, else "info".
Filter choose_filter(const std::optional<std::string>& filter_env, bool debug_flag);
// True when NO_COLOR is absent or empty.
bool colour_allowed();
// The desktop application's pipeline: "mewlark.log.<date>" in the logs folder and standard error,
// filtered by SPDLOG_LEVEL or the debug flag. When the file cannot be written (a read-only home)
// the application logs to standard error alone and says why there. An error means no pipeline
// could be installed at all.
std::expected<void, std::string> install_application_logging();

}  // namespace mewlark::log

#define MK_LOG(level, target, message, ...)                                          \
  do {                                                                               \
    if (::mewlark::log::enabled(level, target))                                      \
      ::mewlark::log::emit(level, target, message, {__VA_ARGS__});                   \
  } while (0)
#define MK_TRACE(target, message, ...) MK_LOG(::mewlark::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MK_DEBUG(target, message, ...) MK_LOG(::mewlark::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MK_INFO(target, message, ...) MK_LOG(::mewlark::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MK_WARN(target, message, ...) MK_LOG(::mewlark::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MK_ERROR(target, message, ...) MK_LOG(::mewlark::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
