#include "mewlark/app/discovery/shared.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/settings.h"
#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/consoles.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/chain_focus.h"
#include "mewlark/terminal/host.h"
#include "mewlark/terminal/uia_tabs.h"
#include "mewlark/terminal/wezterm.h"
#include "mewlark/terminal/window_ops.h"

namespace mewlark::discovery {

namespace {

// 1970-01-01 in 100 ns intervals since 1601-01-01.
constexpr int64_t kUnixEpochFiletime = 116'444'736'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
std::optional<unsigned> digits(std::string_view text, size_t& pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> pair_keys_with_tab_ordinals(std::vector<TabKey> keys,
                                                                          std::vector<uint64_t> ordinals) {
  std::vector<std::pair<std::string, uint64_t>> pairs;
  if (keys.size() != ordinals.size() || keys.empty()) return pairs;
  std::stable_sort(keys.begin(), keys.end(), [](const TabKey& a, const TabKey& b) {
    if (a.sort_time != b.sort_time) return a.sort_time < b.sort_time;
    return a.key < b.key;
  });
  std::sort(ordinals.begin(), ordinals.end());
  pairs.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(std::move(keys[i].key), ordinals[i]);
  return pairs;
}

std::optional<WallClock> parse_wall_clock(std::string_view text, size_t& pos, bool rfc3339) {
  WallClock out;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char sep = text[pos++];
  if (sep != ' ' && !(rfc3339 && (sep == 'T' || sep == 't'))) return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  // RFC 3339 allows a leap second; a local wall-clock time does not.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > (rfc3339 ? 60u : 59u))
    return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 3) out.millis = out.millis * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (size_t i = count; i < 3; ++i) out.millis *= 10;
  }
  out.year = static_cast<int>(*year);
  out.month = *month;
  out.day = *day;
  out.hour = *hour;
  out.minute = *minute;
  out.second = *second;
  return out;
}

std::optional<int64_t> rfc3339_text_to_unix_ms(std::string_view text) {
  size_t pos = 0;
  auto wall = parse_wall_clock(text, pos, true);
  if (!wall) return std::nullopt;
  if (pos >= text.size()) return std::nullopt;
  int64_t offset_minutes = 0;
  const char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
  } else if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = static_cast<int64_t>(*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const int64_t seconds = days_from_civil(wall->year, wall->month, wall->day) * 86400 + wall->hour * 3600 +
                          wall->minute * 60 + std::min<unsigned>(wall->second, 59) - offset_minutes * 60;
  return seconds * 1000 + wall->millis;
}

std::optional<int64_t> rfc3339_to_unix_ms(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return rfc3339_text_to_unix_ms(value->get_ref<const std::string&>());
}

int64_t filetime_to_unix_ms(uint32_t low, uint32_t high) {
  const int64_t v = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  if (v < kUnixEpochFiletime) return 0;
  const int64_t d = v - kUnixEpochFiletime;
  return (d / 10'000'000) * 1'000 + (d % 10'000'000) / 10'000;
}

int64_t unix_to_filetime(int64_t seconds, int64_t nanoseconds) {
  return kUnixEpochFiletime + seconds * 10'000'000 + nanoseconds / 100;
}

std::optional<std::string> path_file_name_text(std::string_view path) {
  // Separators of both platforms: agent files written on Windows carry backslashes.
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A bare drive prefix ("C:") or a parent reference has no file name.
  if (name.empty() || name == ".." || name == "." ||
      (cut == std::string_view::npos && name.size() == 2 && name[1] == ':'))
    return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  const std::string_view trimmed = trim_ws(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> path_file_name_text(const std::filesystem::path& path) {
  return path_file_name_text(std::string_view(path.native()));
}

std::optional<uint32_t> parse_pid_suffix(std::string_view suffix) {
  if (suffix.starts_with('+')) suffix.remove_prefix(1);
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value);
  if (ec != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return value;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

bool blank_text(const std::optional<std::string>& text) { return !text || trim_ws(*text).empty(); }

std::string optional_text_of(const std::string& value) { return value; }
std::string optional_text_of(int64_t value) { return std::to_string(value); }
std::string optional_text_of(uint64_t value) { return std::to_string(value); }

void sync_wezterm_integration_state(const std::shared_ptr<Storage>& store) {
  const bool enabled = read_bool_setting(store, "integrations.wezterm_enabled", false);
  const uint8_t value = enabled ? 2 : 1;
  terminal::wezterm_support_override().store(value);
  terminal::wezterm_cli_override().store(value);
  MK_TRACE(kLogTarget, "WezTerm integration runtime state synced");
}

void ProcessSnapshots::refresh(Time now) {
  const platform::ProcessTable& table = platform::process_table();
  std::unordered_map<platform::Pid, size_t> known;
  known.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) known.emplace(rows_[i].entry.pid, i);
  // Processes of the very first read have been there for a while; later ones are new.
  const std::optional<Time> new_since = full_taken_ ? std::optional<Time>(now) : std::nullopt;
  std::vector<Row> next;

  std::optional<std::vector<platform::Pid>> listed;
  // Read before the listing: a process started while it is made moves the mark for next time.
  const std::optional<uint64_t> mark = table.creation_mark();
  if (full_taken_ && now - *full_taken_ < full_every_) {
    if (mark && mark == creation_mark_) {
      // Nothing was started since the last read: the processes are the ones known, less any that
      // ended. A settled one is kept as it was (until the next full read); the ones read again
      // below (young or handed out) drop out when they have ended.
      listed.emplace();
      listed->reserve(rows_.size());
      for (const Row& row : rows_) listed->push_back(row.entry.pid);
    } else {
      listed = table.pids();
    }
  }
  creation_mark_ = mark;
  if (!listed) {
    auto entries = table.snapshot();
    next.reserve(entries.size());
    for (auto& entry : entries) {
      auto old = known.find(entry.pid);
      const std::optional<Time> first_seen = old != known.end() ? rows_[old->second].first_seen : new_since;
      next.push_back({std::move(entry), std::nullopt, first_seen, false});
    }
    full_taken_ = now;
  } else {
    next.reserve(listed->size());
    for (platform::Pid pid : *listed) {
      auto old = known.find(pid);
      if (old != known.end()) {
        Row& row = rows_[old->second];
        if (!row.handed_out && (!row.first_seen || now - *row.first_seen >= settle_)) {
          next.push_back(std::move(row));
          continue;
        }
      }
      auto entry = table.entry(pid);
      if (!entry) continue;  // gone, or ended and not yet collected by its parent
      const std::optional<Time> first_seen = old != known.end() ? rows_[old->second].first_seen : new_since;
      next.push_back({std::move(*entry), std::nullopt, first_seen, false});
    }
  }
  rows_ = std::move(next);
}

std::vector<terminal::NamedCandidate> ProcessSnapshots::candidates(const void* scanner,
                                                                   std::initializer_list<std::string_view> lower_names) {
  const platform::ProcessTable& table = platform::process_table();
  auto wanted = [&](std::string_view lower) {
    return std::find(lower_names.begin(), lower_names.end(), lower) != lower_names.end();
  };
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool used = std::find(used_by_.begin(), used_by_.end(), scanner) != used_by_.end();
  if (!taken_ || used || now - *taken_ >= max_age_) {
    refresh(now);
    used_by_.clear();
    taken_ = now;
    ++snapshots_taken_;
  }
  used_by_.push_back(scanner);
  std::vector<terminal::NamedCandidate> out;
  for (Row& row : rows_) {
    // Kernel threads (a hundred or more on a desktop) run no program that could be an agent.
    if (row.entry.kernel_thread) continue;
    if (!row.name) {
      // The cheap name test comes first: the command line is read only where it can matter.
      if (!platform::windows_exe_name_may_be(row.entry.name, wanted)) continue;
      row.name = platform::windows_exe_name_of(table, row.entry);
    }
    if (wanted(ascii_lower(*row.name))) {
      row.handed_out = true;
      out.push_back({row.entry.pid, *row.name});
    }
  }
  return out;
}

uint64_t ProcessSnapshots::snapshots_taken() const {
  std::lock_guard lock(mutex_);
  return snapshots_taken_;
}

std::vector<terminal::NamedCandidate> snapshot_candidates(std::initializer_list<std::string_view> lower_names,
                                                          ProcessSnapshots* shared, const void* scanner) {
  if (shared) return shared->candidates(scanner, lower_names);
  ProcessSnapshots own(std::chrono::milliseconds(0));
  return own.candidates(scanner, lower_names);
}

namespace {

// The tab items of a window, in tab order, through the platform's UI Automation source.
std::vector<std::string> tab_item_names(uint32_t wt_pid, std::optional<int64_t> wt_hwnd) {
  std::optional<platform::WindowHandle> window = wt_hwnd;
  if (!window) window = terminal::find_window_of_pid(wt_pid);
  if (!window) return {};
  auto elements = terminal::platform_tab_elements()(*window);
  if (!elements) return {};
  std::vector<std::string> names;
  for (const auto& element : *elements) {
    if (element.control_type != terminal::kTabItemControlType) continue;
    names.push_back(element.name.value_or(""));
  }
  return names;
}

std::string needle_of(std::string_view title) { return std::string(trim_ws(to_lower(trim_ws(title)))); }

// Writes an OSC 0 title sequence to the terminal device a process has open on its standard
// streams. The device must be a terminal: a process whose output goes to a file is not touched.
std::expected<void, std::string> stamp_process_terminal(uint32_t pid, std::string_view title) {
  // An application started from a terminal of its own (not the desktop program) would have to
  // leave that terminal to reach another one; refuse as the Windows build does.
  if (platform::consoles().console_window() && !terminal::is_app_executable())
    return std::unexpected(std::string("only the desktop application writes terminal titles"));
  const std::string attach_error = fmt::format("no visible window found for any ancestor of pid {}", pid);
  for (int fd : {1, 2, 0}) {
    const std::string link = fmt::format("/proc/{}/fd/{}", pid, fd);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec) continue;
    const std::string device = target.string();
    if (!device.starts_with("/dev/pts/") && !device.starts_with("/dev/tty")) continue;
    // Control characters in the title would end the sequence early or act on the terminal.
    std::string clean;
    for (unsigned char c : title)
      if (c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
    const std::string sequence = "\x1b]0;" + clean + "\x07";
    // Never waits: a terminal stopped with Ctrl+S, or one nobody reads, gets no title this time.
    switch (platform::write_terminal_device(device, sequence)) {
      case platform::TerminalDeviceWrite::Written:
        return {};
      case platform::TerminalDeviceWrite::NotTerminal:
        continue;
      case platform::TerminalDeviceWrite::Busy:
        MK_DEBUG(kLogTarget, "terminal takes no output now; Aider title not written", log::number("aider_pid", pid),
                 log::text("device", device));
        return std::unexpected(std::string("terminal takes no output now (stopped or not read)"));
      case platform::TerminalDeviceWrite::Failed:
        return std::unexpected(fmt::format("could not write the title to {}", device));
    }
  }
  return std::unexpected(attach_error);
}

}  // namespace

ScannerServices default_scanner_services(std::shared_ptr<Storage> store) {
  ScannerServices services;
  services.processes = std::make_shared<ProcessSnapshots>();
  services.sync_wezterm = [store] { sync_wezterm_integration_state(store); };
  services.wt_tab_ordinals_by_name = [](uint32_t wt_pid, std::optional<int64_t> wt_hwnd, std::string_view title) {
    std::vector<uint64_t> ordinals;
    const std::string needle = needle_of(title);
    if (needle.empty()) return ordinals;
    const auto names = tab_item_names(wt_pid, wt_hwnd);
    for (size_t i = 0; i < names.size(); ++i)
      if (terminal::wt_tab_name_matches(names[i], needle)) ordinals.push_back(i);
    return ordinals;
  };
  services.infer_wt_tab_by_name = [](uint32_t wt_pid, std::optional<int64_t> wt_hwnd,
                                     std::string_view name) -> std::optional<std::string> {
    const std::string needle = needle_of(name);
    if (needle.empty()) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& tab : tab_item_names(wt_pid, wt_hwnd)) {
      if (!terminal::wt_tab_name_matches(tab, needle)) continue;
      if (found) {
        MK_DEBUG(kLogTarget, "WT tab name inference ambiguous", log::number("wt_pid", wt_pid),
                 log::text("tab_name", name));
        return std::nullopt;
      }
      found = tab;
    }
    return found;
  };
  // Through the platform's UI Automation backend (on Linux it reports itself unavailable, which
  // reads as "no tab").
  services.capture_ide_terminal_tab = [](uint32_t host_pid) { return terminal::capture_ide_terminal_tab(host_pid); };
  services.panes = terminal::scan_pane_inference();
  services.stamp_console_title = stamp_process_terminal;
  return services;
}

}  // namespace mewlark::discovery
