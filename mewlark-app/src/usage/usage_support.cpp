// Small helpers the usage sources share: exact integers out of JSON, JSON parsing with its error,
// the agents' profile folder, file times and a fast UTF-8 check for large files.

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "usage_internal.h"

namespace mewlark::usage {

std::optional<int64_t> json_signed_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> json_unsigned_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

std::expected<Json, std::string> parse_json_reporting(std::string_view text) {
  if (auto parsed = parse_json(text)) return std::move(*parsed);
  // Why, found without parsing a too-deep text again, and in bounded words.
  return std::unexpected(json_error_text(text));
}

std::optional<std::filesystem::path> usage_profile_dir() {
  if (auto profile = env_nonempty("USERPROFILE")) return std::filesystem::path(*profile);
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<int64_t> last_write_unix_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

bool is_valid_utf8_fast(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (high != 0) {
        p += __builtin_ctz(static_cast<unsigned>(high));
        break;
      }
      p += 16;
    }
#endif
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) break;
    const auto lead = static_cast<unsigned char>(*p);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;  // a bad lead fails in any length
    const size_t take = std::min<size_t>(length, static_cast<size_t>(end - p));
    if (!is_valid_utf8(std::string_view(p, take))) return false;
    p += take;
  }
  return true;
}

}  // namespace mewlark::usage
