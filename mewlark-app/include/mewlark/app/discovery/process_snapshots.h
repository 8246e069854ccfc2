#pragma once
// The process snapshot the live-process scanners share, and the candidates they take from it.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/platform/process_table.h"
#include "mewlark/app/discovery/process_scans.h"

namespace mewlark::discovery {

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
  std::vector<NamedCandidate> candidates(const void* scanner, std::initializer_list<std::string_view> lower_names);

 private:
  friend struct ProcessSnapshotsProbe;  // a test's count of the process table reads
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

// Process ids of the snapshot whose Windows-shaped executable name is one of `lower_names`
// (compared ASCII case-insensitively), with that name, in snapshot order.
// `shared` is the scanners' common snapshot, asked for the pass of `scanner`; null takes a
// snapshot of its own.
std::vector<NamedCandidate> snapshot_candidates(std::initializer_list<std::string_view> lower_names,
                                                          ProcessSnapshots* shared = nullptr,
                                                          const void* scanner = nullptr);

}  // namespace mewlark::discovery
