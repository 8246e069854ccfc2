#include "mewlark/base/ids_fake.h"

namespace mewlark {

void FakeRandom::fill(std::span<uint8_t> out) {
  for (auto& byte : out) {
    // xorshift64*: deterministic and good enough for test ids
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    byte = static_cast<uint8_t>((state_ * 0x2545F4914F6CDD1DULL) >> 56);
  }
}

}  // namespace mewlark
