#pragma once
// What the web processes of this program waited, ready to run, for a processor: on a loaded
// machine a page that answers slowly is starved, not silent (PageWatch takes that time off).

#include <chrono>
#include <cstdint>
#include <map>

#include "mewlark/platform/process_table.h"

namespace mewlark::host {

class WebProcessWaits {
 public:
  explicit WebProcessWaits(const platform::ProcessTable& table) : table_(table) {}

  // The least that any of this program's web processes waited for a processor since the last
  // reading: time in which none of them could run. A process not seen at the last reading, or
  // none at all, counts as having waited nothing, so the page is judged by the full time.
  std::chrono::milliseconds since_last();
  // Forgets the last reading (nothing was asked of the pages meanwhile).
  void forget() { last_.clear(); }

 private:
  const platform::ProcessTable& table_;
  std::map<platform::Pid, uint64_t> last_;  // each web process's wait at the last reading
};

}  // namespace mewlark::host
