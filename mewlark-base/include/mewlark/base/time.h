#pragma once
// Times as the program keeps them (signed 64-bit milliseconds or microseconds since 1970, UTC)
// and as texts and file times that agents and the platform hand over. Calendar arithmetic goes
// through the date library; the formats are fixed, so they are read and written without a locale
// or a stream.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mewlark {

// An instant's UTC calendar fields. The sub-second part is counted in microseconds.
struct UtcDateTime {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t micros = 0;
};
UtcDateTime utc_date_time(int64_t unix_us);

// RFC 3339 date and time with a UTC offset ("Z" or ±hh:mm, either case of "T" and "Z", or a
// space between date and time) and an optional fraction, as Unix milliseconds: digits below the
// millisecond are dropped and a leap second counts as the last second of its minute. The error
// says what was wrong and where.
std::expected<int64_t, std::string> parse_rfc3339_ms(std::string_view text);

// "YYYY-MM-DD HH:MM:SS[.fraction]" in the local time zone, as Unix milliseconds. A time the
// clocks skip is an error; a time they pass twice is the earlier instant.
std::expected<int64_t, std::string> parse_local_date_time_ms(std::string_view text);

// Whole seconds as "YYYY-MM-DDTHH:MM:SS+00:00"; none outside the years 0000..9999.
std::optional<std::string> unix_seconds_to_rfc3339(int64_t seconds);
// Microseconds as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string rfc3339_utc_micros(int64_t unix_us);
// The UTC day of an instant in microseconds, as "YYYY-MM-DD".
std::string utc_date_text(int64_t unix_us);
// Milliseconds as "YYYYMMDD-HHMMSS" (UTC), a stamp that sorts and fits in a file name.
std::string utc_compact_stamp(int64_t unix_ms);

// A platform file time (100 ns intervals since 1601-01-01 UTC, in two 32-bit halves) as Unix
// milliseconds; 0 for anything before 1970.
int64_t filetime_to_unix_ms(uint32_t low, uint32_t high);
// The file time of a Unix instant given in seconds and nanoseconds.
int64_t unix_to_filetime(int64_t seconds, int64_t nanoseconds);

}  // namespace mewlark
