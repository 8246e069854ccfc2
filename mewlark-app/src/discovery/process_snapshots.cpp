#include "mewlark/app/discovery/process_snapshots.h"

#include <algorithm>
#include <unordered_map>

#include "mewlark/base/text.h"
#include "mewlark/platform/names.h"
#include "mewlark/platform/process_table.h"

namespace mewlark::discovery {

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

std::vector<NamedCandidate> ProcessSnapshots::candidates(const void* scanner,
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
  std::vector<NamedCandidate> out;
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

std::vector<NamedCandidate> snapshot_candidates(std::initializer_list<std::string_view> lower_names,
                                                          ProcessSnapshots* shared, const void* scanner) {
  if (shared) return shared->candidates(scanner, lower_names);
  ProcessSnapshots own(std::chrono::milliseconds(0));
  return own.candidates(scanner, lower_names);
}

}  // namespace mewlark::discovery
