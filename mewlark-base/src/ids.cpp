/*
 * Random identifiers as lowercase hex text: the hyphenated form and the nonce are both cut from
 * one 32-digit generator.
 */
#include "mewlark/base/ids.h"

#include <array>

namespace mewlark {

std::string new_uuid_v4_simple() {
  std::array<uint8_t, 16> bytes{};
  random_source().fill(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4_hyphenated() {
  std::string s = new_uuid_v4_simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

// The cut keeps bytes 0 to 7, whose 13th digit is the fixed version 4, so 60 of the 64 bits vary.
std::string new_nonce() { return new_uuid_v4_simple().substr(0, 16); }

}  // namespace mewlark
