#pragma once
// Random ids: version-4 UUIDs, 32-hex request ids and 16-character per-launch nonces.

#include <cstdint>
#include <span>
#include <string>

#include "mewlark/base/backend.h"

namespace mewlark {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

template <>
struct DefaultBackend<Random> {
  static Random& instance();
};

inline Random& random_source() { return Backend<Random>::get(); }
using ScopedRandom = ScopedBackend<Random>;

// A random version-4 UUID as 32 lower-case hexadecimal characters without hyphens.
std::string new_uuid_v4_simple();
// The same UUID form with hyphens (8-4-4-4-12).
std::string new_uuid_v4_hyphenated();
// A request id: 32 lower-case hexadecimal characters of a random version-4 UUID.
inline std::string new_request_id() { return new_uuid_v4_simple(); }
// A nonce: the first 16 characters of a request id (the 13th is always '4').
std::string new_nonce();

}  // namespace mewlark
