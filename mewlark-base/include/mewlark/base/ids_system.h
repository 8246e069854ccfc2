#pragma once
// Random bytes from the kernel.

#include <cstdint>
#include <span>
#include <string>

#include "mewlark/base/ids.h"

namespace mewlark {

// getrandom(2).
class SystemRandom final : public Random {
 public:
  void fill(std::span<uint8_t> out) override;
};

}  // namespace mewlark
