#include "mewlark/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/text.h"
#include "mewlark/base/time.h"

namespace mewlark::log {

namespace fs = std::filesystem;

// ---- fields -------------------------------------------------------------------------------

namespace {

// Appends the text with every control character escaped: C0 (\n, \r, \t by name), DEL, and the
// C1 controls U+0080..U+009F, which some terminals obey as they obey ESC. With `quoted`, double
// quotes and backslashes are escaped too, and NUL is written \0.
void append_escaped(std::string& out, std::string_view value, bool quoted) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(value[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[++i]));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (quoted && c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  append_escaped(out, value, true);
  out.push_back('"');
  return out;
}

namespace {

bool plain_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// The text as escape_controls() renders it, appended.
void append_display(std::string& out, std::string_view value) {
  if (plain_ascii(value)) out.append(value);
  else append_escaped(out, to_valid_utf8(value), false);
}

}  // namespace

std::string escape_controls(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_display(out, value);
  return out;
}

Field text(std::string_view name, std::string_view value) {
  return Field{std::string(name), quote(to_valid_utf8(value))};
}
Field display(std::string_view name, std::string_view value) {
  return Field{std::string(name), escape_controls(value)};
}
Field display(std::string_view name, const fs::path& value) {
  return Field{std::string(name), escape_controls(value.native())};
}
Field boolean(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}
Field number(std::string_view name, double value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

// ---- filter -------------------------------------------------------------------------------

namespace {

// nullopt inside: "off"; outer nullopt: not a level.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  if (iequals_ascii(word, "trace")) return std::optional<Level>(Level::Trace);
  if (iequals_ascii(word, "debug")) return std::optional<Level>(Level::Debug);
  if (iequals_ascii(word, "info")) return std::optional<Level>(Level::Info);
  if (iequals_ascii(word, "warn")) return std::optional<Level>(Level::Warn);
  if (iequals_ascii(word, "error")) return std::optional<Level>(Level::Error);
  if (iequals_ascii(word, "off")) return std::optional<std::optional<Level>>(std::in_place);  // a level, and it is none
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    size_t comma = directives.find(',');
    std::string_view piece = trim_ascii(directives.substr(0, comma));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        filter.directives_.push_back({"", *level});
      } else {
        std::string_view target = trim_ascii(piece.substr(0, eq));
        auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::single(Level level) {
  Filter filter;
  filter.directives_.push_back({"", level});
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // The most specific directive wins; of equals, the later one.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level && level >= *best->level;
}

std::optional<Level> Filter::finest() const {
  std::optional<Level> finest;
  for (const auto& d : directives_)
    if (d.level && (!finest || *d.level < *finest)) finest = d.level;
  return finest;
}

Filter choose_filter(const std::optional<std::string>& filter_env, bool debug_flag) {
  if (filter_env && is_valid_utf8(*filter_env)) {
    if (auto parsed = Filter::parse(*filter_env)) return *parsed;
  }
  return Filter::single(debug_flag ? Level::Debug : Level::Info);
}

bool colour_allowed() { return !env_nonempty("NO_COLOR"); }


// ---- layout -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};

}  // namespace

std::string format_utc_timestamp(int64_t unix_us) { return rfc3339_utc_micros(unix_us); }

std::string format_record(int64_t unix_us, Level level, std::string_view target,
                          std::string_view message, std::span<const Field> fields, bool colour) {
  const auto index = static_cast<size_t>(level);
  std::string out = format_utc_timestamp(unix_us);
  out.push_back(' ');
  if (colour) {
    out.append(kLevelColour[index]).append(kLevelText[index]).append("\x1b[0m");
  } else {
    out.append(kLevelText[index]);
  }
  out.push_back(' ');
  // Messages are fixed texts, but those forwarded from libraries are not: nothing in a record may
  // start a line of its own or reach a terminal as a control sequence.
  append_display(out, target);
  out.append(": ");
  append_display(out, message);
  for (const Field& f : fields) {
    out.push_back(' ');
    out.append(f.name).push_back('=');
    out.append(f.value);
  }
  return out;
}

// ---- background file writer -----------------------------------------------------------------
//
// The relay runs on every hook event, lives a few milliseconds and logs a handful of records: it
// uses this writer without its thread (synchronous_file), since starting a writer thread, or a
// logging library's registry and async thread pool, would cost it more than its writes do.
//
// The app keeps this writer rather than spdlog's daily file sink and async logger (checked against
// Debian's spdlog 1.10): the sink takes both a file's date and the time it rotates from localtime()
// (daily_file_sink::now_tm), so away from UTC a record lands in the file of the local day, not in
// "mewlark.log.<UTC date>" (tried: at 17:17 UTC on 2026-12-15 with TZ=Pacific/Kiritimati it wrote
// mewlark_2026-12-16.log, mode 0644), and a custom name calculator is handed the local date too; it
// dates by its own system_clock, not by the record's time from our clock (which tests set); it
// opens files with fopen("ab"), mode 0666 less the umask (usually 0644), where ours are the owner's
// alone; it has no size cap (only a count of files), and ours is shared by every process writing
// the day's file; and the async logger, when its queue is full, either blocks the emitting thread
// or drops the oldest records unseen, where ours drops the newest.

namespace {

bool is_daily_file_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.') return false;
  const std::string_view date = name.substr(prefix.size() + 1);
  for (size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

void remove_old_days(const fs::path& dir, std::string_view prefix, size_t keep_days) {
  if (keep_days == 0) return;
  // The names sort by date; the newest `keep_days` stay, whatever today's date says.
  std::vector<std::string> days;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_daily_file_name(name, prefix) && it->is_regular_file(ec)) days.push_back(std::move(name));
  }
  if (days.size() <= keep_days) return;
  std::sort(days.begin(), days.end());
  for (size_t i = 0; i + keep_days < days.size(); ++i) ::unlink((dir / days[i]).c_str());
}

}  // namespace

struct DailyFileWriter::Impl {
  Impl(fs::path d, std::string p, size_t c, uint64_t m, size_t k)
      : dir(std::move(d)), prefix(std::move(p)), capacity(c), max_file_bytes(m), keep_days(k) {}
  fs::path dir;
  std::string prefix;
  size_t capacity;
  uint64_t max_file_bytes;
  size_t keep_days;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::pair<std::string, int64_t>> queue;
  bool busy = false;
  bool stopping = false;
  std::thread thread;
  bool synchronous = false;

  std::FILE* file = nullptr;
  std::string file_date;
  uint64_t size = 0;  // of the day's file, as far as this process knows

  bool open_for(int64_t unix_us) {
    std::string date = utc_date_text(unix_us);
    if (file && date == file_date) return true;
    fs::path path = dir / fmt::format("{}.{}", prefix, date);
    // Non-blocking: a FIFO put in the day's file's place would otherwise hold the writer (and a
    // relay flushing its records at exit) until something reads it; it is refused below.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // The process that starts a day's file also clears out the oldest days: once a day, not on
    // every start of a relay.
    int fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
    const bool started_the_day = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags, 0600);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    if (started_the_day) remove_old_days(dir, prefix, keep_days);
    // A day's file that other users can read, whoever made it, is closed to them too.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    std::FILE* next = ::fdopen(fd, "a");
    if (!next) {
      ::close(fd);
      return false;
    }
    if (file) std::fclose(file);
    file = next;
    file_date = std::move(date);
    size = file_size();
    return true;
  }

  // The day's file size as it is now: other processes (every hook relay) append to it too.
  uint64_t file_size() {
    struct stat st{};
    if (!file || ::fstat(::fileno(file), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  // Writes the line unless the day's file is full; the line that fills it is followed by the one
  // record that says so.
  void write_line(std::string& line, int64_t when) {
    if (size >= max_file_bytes) return;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file);
    size += line.size();
    if (size < max_file_bytes) return;
    const Field fields[] = {number("cap_bytes", max_file_bytes)};
    std::string notice = format_record(when, Level::Warn, "mewlark_base::log",
                                       "daily log size cap reached; dropping the rest of the day's records",
                                       fields, false);
    notice.push_back('\n');
    std::fwrite(notice.data(), 1, notice.size(), file);
  }

  // One batch, in order; the size is read again first: other processes may have written since.
  template <class Lines>
  void write_batch(Lines& batch) {
    size = file_size();
    for (auto& [line, when] : batch) {
      if (!open_for(when)) continue;
      write_line(line, when);
    }
    if (file) std::fflush(file);
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty() && stopping) break;
      std::deque<std::pair<std::string, int64_t>> batch;
      batch.swap(queue);
      busy = true;
      lock.unlock();
      write_batch(batch);
      lock.lock();
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
  }
};

DailyFileWriter::DailyFileWriter(fs::path dir, std::string prefix, size_t capacity, uint64_t max_file_bytes,
                                 size_t keep_days)
    : impl_(new Impl(std::move(dir), std::move(prefix), capacity, max_file_bytes, keep_days)) {}

DailyFileWriter::~DailyFileWriter() {
  if (impl_->thread.joinable()) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
  }
  if (impl_->file) std::fclose(impl_->file);
  delete impl_;
}

std::expected<void, std::string> DailyFileWriter::start(int64_t now_unix_us, bool writer_thread) {
  // The folder is made private even when it exists: one made elsewhere may be open to all.
  const auto made = create_private_directories(impl_->dir);
  if (!impl_->open_for(now_unix_us)) {
    const int open_error = errno;
    // A folder that could not be made is the reason, not the missing file that follows from it.
    if (!made) return std::unexpected(fmt::format("cannot create log folder {}: {}", impl_->dir.string(), made.error()));
    return std::unexpected(fmt::format("cannot open log file in {}: {}", impl_->dir.string(), os_error_text(open_error)));
  }
  if (!writer_thread) {
    impl_->synchronous = true;
    return {};
  }
  try {
    impl_->thread = std::thread([this] { impl_->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start log writer thread: ") + e.what());
  }
  return {};
}

void DailyFileWriter::submit(std::string line, int64_t unix_us) {
  if (impl_->synchronous) {
    std::lock_guard lock(impl_->mutex);
    std::pair<std::string, int64_t> one[] = {{std::move(line), unix_us}};
    impl_->write_batch(one);
    return;
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.size() >= impl_->capacity) return;
    impl_->queue.emplace_back(std::move(line), unix_us);
  }
  impl_->wake.notify_one();
}

void DailyFileWriter::drain() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->queue.empty() && !impl_->busy; });
}

// ---- the process-wide pipeline ---------------------------------------------------------------

namespace {

struct Pipeline {
  PipelineConfig config;
  std::unique_ptr<DailyFileWriter> writer;
  std::optional<std::string> file_error;  // why a wanted file sink is missing
  std::optional<Level> finest;
  std::mutex console_mutex;
};

std::atomic<Pipeline*> g_pipeline{nullptr};

}  // namespace

InstalledPipeline::InstalledPipeline(InstalledPipeline&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}

InstalledPipeline::~InstalledPipeline() {
  if (!owns_) return;
  Pipeline* p = g_pipeline.exchange(nullptr);
  if (p && p->writer) p->writer->drain();
  delete p;
}

std::expected<InstalledPipeline, std::string> install(PipelineConfig config) {
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->finest = config.filter.finest();
  if (config.file_dir) {
    pipeline->writer = std::make_unique<DailyFileWriter>(*config.file_dir, config.file_prefix, config.queue_capacity,
                                                         config.max_file_bytes, config.keep_days);
    if (auto started = pipeline->writer->start(clock().now_unix_us(), !config.synchronous_file); !started) {
      if (!config.file_optional) return std::unexpected(started.error());
      pipeline->writer.reset();
      pipeline->file_error = started.error();
    }
  }
  pipeline->config = std::move(config);
  Pipeline* expected = nullptr;
  if (!g_pipeline.compare_exchange_strong(expected, pipeline.get()))
    return std::unexpected(std::string("a log pipeline is already installed"));
  pipeline.release();  // the handle removes it
  return InstalledPipeline();
}

std::optional<std::string> file_sink_error() {
  Pipeline* p = g_pipeline.load();
  return p ? p->file_error : std::nullopt;
}

void flush() {
  if (Pipeline* p = g_pipeline.load(); p && p->writer) p->writer->drain();
}

bool enabled(Level level, std::string_view target) {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (!p || !p->finest || level < *p->finest) return false;
  return p->config.filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (!p) return;
  const int64_t now = clock().now_unix_us();
  if (p->config.console) {
    std::string line = format_record(now, level, target, message, fields, p->config.console_colour);
    line.push_back('\n');
    std::lock_guard lock(p->console_mutex);
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  if (p->writer) p->writer->submit(format_record(now, level, target, message, fields, false), now);
}

}  // namespace mewlark::log
