#pragma once
// What the session store shows of the application's event sequence, for tests and benchmarks that
// count the changes the application made: the sequence itself belongs to the store's writers.

#include <algorithm>
#include <cstdint>

#include "mewlark/app/app_state.h"

namespace mewlark::testing {

// The highest lastEventSeq of the store's records. Every counted change writes the number it takes
// into its record under the store's lock, so while no record is removed this is the latest number
// taken: the count of counted changes since start.
inline uint64_t latest_event_seq(Locked<SessionMap>& store) {
  uint64_t latest = 0;
  for (const auto& [id, record] : *store.lock()) latest = std::max(latest, record.last_event_seq);
  return latest;
}

}  // namespace mewlark::testing
