#pragma once
// Rules shared by the four discovery scanners: the per-process activity test, tab-ordinal
// pairing, time and path helpers, and the platform services a pass calls (injectable so that a
// test can run one pass against scripted terminals).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/identity.h"
#include "mewlark/terminal/scans.h"

namespace mewlark::discovery {

inline constexpr std::string_view kLogTarget = "mewlark_app_lib";
inline constexpr std::string_view kClaudeLivePrefix = "claude-live:";
inline constexpr std::string_view kAiderLivePrefix = "aider-live:";
inline constexpr std::string_view kCodexPrefix = "codex:";

using PidSet = std::unordered_set<uint32_t>;

// A CPU rise of this much between passes keeps a process active for kActiveWindowMs.
inline constexpr uint64_t kActiveCpuRiseMs = 15;
inline constexpr int64_t kActiveWindowMs = 15'000;

// Creates or updates the activity entry of `key` and tells whether the process counts as active
// at `now_ms`. A new key, another pid behind the key, or a CPU time that went down starts over:
// active for 15 s when `start_active`, else inactive.
template <class Key>
bool process_activity_status(std::unordered_map<Key, ProcessActivity>& map, const Key& key, uint32_t pid,
                             uint64_t cpu_ms, int64_t now_ms, bool start_active);

// A key with its sort time, as paired with tab ordinals.
struct TabKey {
  std::string key;
  int64_t sort_time = 0;
};
// Oldest key to the smallest ordinal; empty when the counts differ or both are zero.
std::vector<std::pair<std::string, uint64_t>> pair_keys_with_tab_ordinals(std::vector<TabKey> keys,
                                                                          std::vector<uint64_t> ordinals);

// A date and time "YYYY-MM-DD HH:MM:SS[.fraction]" read from `pos` on (RFC 3339 also takes "T" as
// the separator and a leap second); the fraction is cut to milliseconds.
struct WallClock {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t millis = 0;
};
std::optional<WallClock> parse_wall_clock(std::string_view text, size_t& pos, bool rfc3339);

// RFC 3339 text ("Z" or +hh:mm offset, optional fraction) to Unix ms; none for anything else.
std::optional<int64_t> rfc3339_text_to_unix_ms(std::string_view text);
// The same for an optional JSON value; a value that is not a string gives none.
std::optional<int64_t> rfc3339_to_unix_ms(const Json* value);
// A platform file time (100 ns since 1601) to Unix ms; 0 before 1970.
int64_t filetime_to_unix_ms(uint32_t low, uint32_t high);
// The file time of a Unix instant given in seconds and nanoseconds.
int64_t unix_to_filetime(int64_t seconds, int64_t nanoseconds);
// The last path component, valid UTF-8 and trimmed; none when there is no non-blank one.
std::optional<std::string> path_file_name_text(const std::filesystem::path& path);
std::optional<std::string> path_file_name_text(std::string_view path);
// An unsigned 32-bit decimal: optional "+", then digits only, no overflow.
std::optional<uint32_t> parse_pid_suffix(std::string_view suffix);
// a - b, saturating at the limits of the range.
int64_t saturating_sub(int64_t a, int64_t b);
// True for an absent text or one that is only white space.
bool blank_text(const std::optional<std::string>& text);
// A log field value of an optional: the value, or "None".
template <class T>
std::string optional_text(const std::optional<T>& value);

// The platform services a pass calls. Each is replaceable; `default_scanner_services` gives the
// ones of this machine.
// One process snapshot shared by the scanners whose passes run together: a pass takes the current
// snapshot when it is younger than `max_age` and the same scanner has not used it yet (so no
// scanner ever sees an older snapshot than in its previous pass), else a fresh one. Each
// process's Windows-shaped name is worked out once per snapshot, its command line read only
// when some scanner's names can depend on it.
//
// A fresh snapshot reads every process only every `full_every`. In between, where the platform
// can list process ids cheaply, it compares the ids with the last snapshot's and reads only the
// processes that are new, those younger than `settle` (a process forked from a shell becomes the
// agent only when it executes it), and those handed out as candidates before (to see them end or
// change); every other process keeps its row. A process that ends leaves the listing and goes at
// once; an old process that executes another program is seen at the next full read.
class ProcessSnapshots {
 public:
  explicit ProcessSnapshots(std::chrono::milliseconds max_age = std::chrono::milliseconds(200),
                            std::chrono::milliseconds full_every = std::chrono::seconds(5),
                            std::chrono::milliseconds settle = std::chrono::seconds(2))
      : max_age_(max_age), full_every_(full_every), settle_(settle) {}
  // Process ids whose Windows-shaped name is one of `lower_names`, with that name, in snapshot
  // order, for the pass of the scanner `scanner`.
  std::vector<terminal::NamedCandidate> candidates(const void* scanner, std::initializer_list<std::string_view> lower_names);
  uint64_t snapshots_taken() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Row {
    platform::ProcessEntry entry;
    std::optional<std::string> name;  // worked out on first need
    // When the process was first seen; none for processes already there at the first read,
    // which count as settled whatever the clock reads (a steady clock starts near zero at boot).
    std::optional<Time> first_seen;
    bool handed_out = false;          // given to a scanner as a candidate from this row
  };
  void refresh(Time now);

  const std::chrono::milliseconds max_age_;
  const std::chrono::milliseconds full_every_;
  const std::chrono::milliseconds settle_;
  mutable std::mutex mutex_;
  std::optional<Time> taken_;
  std::optional<Time> full_taken_;
  std::optional<uint64_t> creation_mark_;  // the process table's creation mark at the last read
  std::vector<Row> rows_;
  std::vector<const void*> used_by_;  // scanners that have had the current snapshot
  uint64_t snapshots_taken_ = 0;
};

struct ScannerServices {
  // Makes the WezTerm switches follow "integrations.wezterm_enabled".
  std::function<void()> sync_wezterm;
  // Ordinals of a Windows Terminal window's tabs whose name matches the title, in tab order.
  std::function<std::vector<uint64_t>(uint32_t wt_pid, std::optional<int64_t> wt_hwnd, std::string_view title)>
      wt_tab_ordinals_by_name;
  // The one tab of the window matching the name; none when no tab or several match.
  std::function<std::optional<std::string>(uint32_t wt_pid, std::optional<int64_t> wt_hwnd, std::string_view name)>
      infer_wt_tab_by_name;
  // The selected terminal tab of a VS Code or Cursor window process.
  std::function<std::optional<terminal::WtTabIdentity>(uint32_t host_pid)> capture_ide_terminal_tab;
  // WezTerm pane inference for the process scans.
  terminal::PaneInference panes;
  // Writes a title into the console (terminal) of another process; error: the terminal error text.
  std::function<std::expected<void, std::string>(uint32_t pid, std::string_view title)> stamp_console_title;
  // The snapshot shared by the scanners; without one each pass takes its own.
  std::shared_ptr<ProcessSnapshots> processes;
};

ScannerServices default_scanner_services(std::shared_ptr<Storage> store);
// The WezTerm switch sync: both overrides follow the boolean setting (off without a store).
void sync_wezterm_integration_state(const std::shared_ptr<Storage>& store);

// Process ids of the snapshot whose Windows-shaped executable name is one of `lower_names`
// (compared ASCII case-insensitively), with that name, in snapshot order.
// `shared` is the scanners' common snapshot, asked for the pass of `scanner`; null takes a
// snapshot of its own.
std::vector<terminal::NamedCandidate> snapshot_candidates(std::initializer_list<std::string_view> lower_names,
                                                          ProcessSnapshots* shared = nullptr,
                                                          const void* scanner = nullptr);

// --- template definitions ---

std::string optional_text_of(const std::string& value);
std::string optional_text_of(int64_t value);
std::string optional_text_of(uint64_t value);
inline std::string optional_text_of(uint32_t value) { return optional_text_of(static_cast<uint64_t>(value)); }

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? optional_text_of(*value) : std::string("None");
}

template <class Key>
bool process_activity_status(std::unordered_map<Key, ProcessActivity>& map, const Key& key, uint32_t pid,
                             uint64_t cpu_ms, int64_t now_ms, bool start_active) {
  const int64_t fresh_until = start_active ? now_ms + kActiveWindowMs : 0;
  auto [it, inserted] = map.try_emplace(key);
  ProcessActivity& entry = it->second;
  const uint64_t stored = static_cast<uint64_t>(entry.last_cpu_ms);
  if (inserted || entry.pid != pid || cpu_ms < stored) {
    entry.last_cpu_ms = static_cast<int64_t>(cpu_ms);
    entry.active_until_ms = fresh_until;
    entry.pid = pid;
  } else {
    if (cpu_ms - stored >= kActiveCpuRiseMs) entry.active_until_ms = now_ms + kActiveWindowMs;
    entry.last_cpu_ms = static_cast<int64_t>(cpu_ms);
  }
  return entry.active_until_ms >= now_ms;
}

}  // namespace mewlark::discovery
