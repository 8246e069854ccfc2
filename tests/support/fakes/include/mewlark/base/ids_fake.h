#pragma once
// Deterministic random bytes for tests.

#include <cstdint>
#include <span>
#include <string>

#include "mewlark/base/ids.h"

namespace mewlark {

// Deterministic bytes from a seed, for tests.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(uint64_t seed = 1) : state_(seed ? seed : 1) {}
  void fill(std::span<uint8_t> out) override;

 private:
  uint64_t state_;
};

}  // namespace mewlark
