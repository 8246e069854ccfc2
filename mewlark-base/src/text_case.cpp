// Full Unicode case mapping needs ICU's tables. It sits in its own file so that a program using
// only the other text helpers (the hook relay) does not load ICU.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "mewlark/base/text.h"

namespace mewlark {

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace mewlark
