/*
 * Checks the conversions between time texts and counts since 1970, mostly with tables of inputs
 * and expected results. The parsers return either milliseconds or an error text, so the tables
 * write a refusal as nullopt and separate checks pin the wording. The formatters go the other way
 * and differ in unit: one takes seconds, others microseconds or milliseconds. The local-time test
 * changes the TZ variable of the whole process and has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "mewlark/base/time.h"

namespace mewlark {
namespace {

TEST(Time, Rfc3339ParsesOffsetsFractionsAndCalendar) {
  const struct {
    std::string text;
    // Milliseconds since 1970 in UTC, or nullopt when the text must be refused. An offset is
    // subtracted: 14:00 at +02:00 is 12:00 UTC, hence the same number as the plain 12:00:00Z row.
    std::optional<int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-01-01T12:00:00Z", 1'735'732'800'000},
      {"2025-01-01T12:00:00.250Z", 1'735'732'800'250},
      {"2025-01-01T12:00:00.5Z", 1'735'732'800'500},
      // Digits below the millisecond are dropped, never rounded.
      {"2025-01-01T12:00:00.123456789+00:00", 1'735'732'800'123},
      {"2025-01-01T12:00:00.9999Z", 1'735'732'800'999},
      {"2025-01-01T14:00:00+02:00", 1'735'732'800'000},
      {"2025-01-01t07:30:00-04:30", 1'735'732'800'000},
      {"2025-01-01 12:00:00z", 1'735'732'800'000},
      {"2026-12-14T10:00:05.123Z", 1'797'242'405'123},
      {"2026-12-14T12:00:05+02:00", 1'797'242'405'000},
      {"2026-12-14T05:30:05-04:30", 1'797'242'405'000},
      {"2026-12-14T10:00:05.123456789Z", 1'797'242'405'123},
      {"2026-12-14 10:00:05Z", 1'797'242'405'000},
      // An offset that moves the instant across a day, a month and a year.
      {"2025-01-01T00:30:00+01:00", 1'735'687'800'000},
      {"2024-12-31T23:30:00-23:59", 1'735'774'140'000},
      // Leap days: 2024 and 2000 have one, 2023 and 1900 do not.
      {"2024-02-29T00:00:00z", 1'709'164'800'000},
      {"2000-02-29T00:00:00Z", 951'782'400'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      // A leap second stays in its minute.
      {"2016-12-31T23:59:60Z", 1'483'228'799'000},
      {"2016-12-31T23:59:60.5Z", 1'483'228'799'500},
      // Before 1970 and at the ends of the four-digit years.
      {"1969-12-31T23:59:59.5Z", -500},
      {"0000-01-01T00:00:00Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59Z", 253'402'300'799'000},
      // Garbage.
      {"", std::nullopt},
      {"not a date", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-12-14T10:00:05", std::nullopt},
      {"2026-12-14T10:00:05.Z", std::nullopt},
      {"2026-12-14T10:00:05Z ", std::nullopt},
      {"2025-01-01T12:00:00", std::nullopt},
      {"2025-01-01T12:00Z", std::nullopt},
      {"2025-01-01T12:00:00.Z", std::nullopt},
      {"2025-01-01T12:00:00Z ", std::nullopt},
      {" 2025-01-01T12:00:00Z", std::nullopt},
      {"2025-02-30T12:00:00Z", std::nullopt},
      {"2026-13-14T10:00:05Z", std::nullopt},
      {"2025-00-10T10:00:05Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T12:60:00Z", std::nullopt},
      {"2025-01-01T12:00:61Z", std::nullopt},
      {"2025-01-01T12:00:00+24:00", std::nullopt},
      {"2025-01-01T12:00:00+02:60", std::nullopt},
      {"2025-01-01T12:00:00+0200", std::nullopt},
      {"2025-01-01T12:00:00+02", std::nullopt},
      {"2025-1-01T12:00:00Z", std::nullopt},
      {"+2025-01-01T12:00:00Z", std::nullopt},
      {"2025-01-01_12:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339_ms(c.text);
    // The result is turned into an optional so that a refusal compares equal to nullopt; the error
    // text is not looked at here.
    EXPECT_EQ(parsed ? std::optional<int64_t>(*parsed) : std::nullopt, c.ms) << c.text;
  }
}

// Positions count bytes from 0. A text of 19 characters that lacks its offset fails at byte 19,
// just past its end.
TEST(Time, Rfc3339ErrorsSayWhatAndWhere) {
  EXPECT_EQ(parse_rfc3339_ms("2025-01-01T12:00:00").error(),
            "expected 'Z' or an offset (+hh:mm, -hh:mm) at byte 19");
  // The position is where the field starts, not the offending character: the month begins at byte
  // 5, though the stray hyphen is at byte 6.
  EXPECT_EQ(parse_rfc3339_ms("2025-1-01T12:00:00Z").error(), "expected 2 digits of the month at byte 5");
  // Each field is well formed here and only the calendar refuses the day, so the message names the
  // date instead of a byte.
  EXPECT_EQ(parse_rfc3339_ms("2023-02-29T00:00:00Z").error(), "no such date: 2023-02-29");
  EXPECT_EQ(parse_rfc3339_ms("2025-01-01T12:00:00Zjunk").error(), "unexpected text after the time at byte 20");
  EXPECT_EQ(parse_rfc3339_ms("2025-01-01T12:00:00.Z").error(), "expected the digits of a fraction at byte 20");
}

TEST(Time, FormatsUtc) {
  const struct {
    int64_t seconds;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'735'732'800, "2025-01-01T12:00:00+00:00"},
      {951'782'400, "2000-02-29T00:00:00+00:00"},
      {-86'400, "1969-12-31T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {253'402'300'799, "9999-12-31T23:59:59+00:00"},
      {253'402'300'800, std::nullopt},
      {-62'167'219'200, "0000-01-01T00:00:00+00:00"},
      {-62'167'219'201, std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
      {std::numeric_limits<int64_t>::max(), std::nullopt},
  };
  // Only years 0000 to 9999 can be written, so one second beyond either end gives nullopt. The
  // int64_t extremes must be refused too, although turning them into milliseconds would overflow.
  for (const auto& c : cases) EXPECT_EQ(unix_seconds_to_rfc3339(c.seconds), c.text) << c.seconds;
  // What is written reads back as the same instant.
  EXPECT_EQ(parse_rfc3339_ms(*unix_seconds_to_rfc3339(1'797'242'405)), 1'797'242'405'000);

  EXPECT_EQ(rfc3339_utc_micros(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(rfc3339_utc_micros(1'735'732'800'123'456), "2025-01-01T12:00:00.123456Z");
  // Before 1970 the fraction still counts forwards from the whole second below.
  EXPECT_EQ(rfc3339_utc_micros(-1), "1969-12-31T23:59:59.999999Z");
  // The last microsecond of the leap day and the first of the next day: the date changes exactly
  // at midnight UTC.
  EXPECT_EQ(utc_date_text(1'709'251'199'999'999), "2024-02-29");
  EXPECT_EQ(utc_date_text(1'709'251'200'000'000), "2024-03-01");
  // This one takes milliseconds. The trailing 999 is dropped, and -1 falls in the second before
  // 1970 rather than rounding to zero.
  EXPECT_EQ(utc_compact_stamp(1'797'242'405'999), "20261214-100005");
  EXPECT_EQ(utc_compact_stamp(-1), "19691231-235959");
}

TEST(Time, LocalWallClockFollowsTheZoneRules) {
  const char* saved = std::getenv("TZ");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "Europe/Berlin", 1);
  const struct {
    std::string text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-07-01 12:00:00", 1'782'900'000'000},     // summer time, UTC+2
      {"2026-01-01 12:00:00.25", 1'767'265'200'250},  // standard time, UTC+1
      {"2026-03-29 02:30:00", std::nullopt},          // skipped by the change to summer time
      {"2026-10-25 02:30:00", 1'792'888'200'000},     // passed twice: the earlier
      {"2026-10-25 03:30:00", 1'792'895'400'000},
      {"2024-02-29 00:00:00", 1'709'161'200'000},
      {"2026-02-30 10:00:00", std::nullopt},
      {"2026-07-01T12:00:00", std::nullopt},  // a local wall-clock time has a space only
      {"2026-07-01 12:00:60", std::nullopt},  // and no leap second
      {"2026-07-01 12:00", std::nullopt},
      {"2026-07-01 12:00:00Z", std::nullopt},
  };
  // EXPECT checks carry on after a mismatch, so a failing row still reaches the code below that
  // restores TZ.
  for (const auto& c : cases) {
    const auto parsed = parse_local_date_time_ms(c.text);
    EXPECT_EQ(parsed ? std::optional<int64_t>(*parsed) : std::nullopt, c.ms) << c.text;
  }
  EXPECT_EQ(parse_local_date_time_ms("2026-03-29 02:30:00").error(),
            "the local clock never shows this time (skipped by a change of zone offset)");
  // An unset TZ is removed again rather than set to empty text, which the C library treats
  // differently.
  if (before)
    ::setenv("TZ", before->c_str(), 1);
  else
    ::unsetenv("TZ");
  // Makes the C library reread TZ, so later tests in this process do not keep the Berlin rules.
  tzset();
}

TEST(Time, FileTimesConvertFrom1601AndClampBefore1970) {
  // The Unix epoch as a file time: 100-nanosecond ticks from 1601 to 1970.
  const uint64_t epoch = 116'444'736'000'000'000ull;
  // Splits the 64-bit count into the two 32-bit halves the function takes, low half first.
  auto convert = [](uint64_t v) {
    return filetime_to_unix_ms(static_cast<uint32_t>(v & 0xffffffff), static_cast<uint32_t>(v >> 32));
  };
  EXPECT_EQ(convert(epoch - 1), 0);
  EXPECT_EQ(convert(epoch), 0);
  EXPECT_EQ(convert(0), 0);
  EXPECT_EQ(convert(epoch + 10'000), 1);
  // A millisecond is 10,000 ticks and a partial one is dropped: 9,999 ticks give 0, and
  // 12,345,678,901 give 1,234,567.
  EXPECT_EQ(convert(epoch + 9'999), 0);
  EXPECT_EQ(convert(epoch + 12'345'678'901ull), 1'234'567);
  // A round trip: the second argument is in nanoseconds, so 250,000,000 comes back as 250 ms.
  EXPECT_EQ(convert(static_cast<uint64_t>(unix_to_filetime(1'700'000'000, 250'000'000))), 1'700'000'000'250);
}

}  // namespace
}  // namespace mewlark
