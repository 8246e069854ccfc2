/*
 * Converts between written times, Unix times and Windows file times. Both parsers share one path:
 * a cursor walks the text, a table-driven step reads date, time of day and fraction, and the
 * calling parser then settles the zone, from a written offset or from the C library's local time
 * rules. Parse failures come back as text instead of exceptions. The formatting functions go the
 * other way, splitting an instant into UTC fields and printing those. The file time helpers are
 * plain arithmetic on a fixed epoch offset.
 */
#include "mewlark/base/time.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include <date/date.h>
#include <fmt/format.h>

namespace mewlark {

namespace {

// 1970-01-01 in 100 ns intervals since 1601-01-01.
constexpr int64_t kUnixEpochFiletime = 116'444'736'000'000'000;
constexpr int64_t kFirstFourDigitYearSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastFourDigitYearSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z

// A date and time as written, before any zone is applied.
struct WallClock {
  date::year_month_day date;
  unsigned hour = 0, minute = 0, second = 0;
  int64_t millis = 0;
};

// Selects what may stand between date and time, and whether a second of 60 is accepted.
enum class Form { Rfc3339, LocalWallClock };

// A forward-only cursor over text it does not own, so the text must outlive it. A failed read
// leaves the position where it was, which is why the byte named in an error is the start of the
// field and not the offending character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  // Takes the next character when it is one of `choices`.
  bool take(std::string_view choices) {
    if (at_end() || choices.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  std::expected<unsigned, std::string> digits(size_t count, std::string_view what) {
    unsigned value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (pos_ + i >= text_.size() || text_[pos_ + i] < '0' || text_[pos_ + i] > '9')
        return std::unexpected(fmt::format("expected {} digits of the {} at byte {}", count, what, pos_));
      value = value * 10 + static_cast<unsigned>(text_[pos_ + i] - '0');
    }
    // Moves on only once the whole field has matched.
    pos_ += count;
    return value;
  }
  std::expected<void, std::string> one_of(std::string_view choices, std::string_view what) {
    if (!take(choices)) return std::unexpected(fmt::format("expected {} at byte {}", what, pos_));
    return {};
  }
  // The digits of a fraction after its ".", cut to milliseconds.
  std::expected<int64_t, std::string> fraction_millis() {
    const size_t start = pos_;
    int64_t millis = 0;
    int64_t scale = 100;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      millis += (text_[pos_] - '0') * scale;
      // The scale runs 100, 10, 1, 0, so digits past the third are consumed but add nothing: ".5"
      // gives 500 and ".12345" gives 123, cut and not rounded.
      scale /= 10;
      ++pos_;
    }
    if (pos_ == start) return std::unexpected(fmt::format("expected the digits of a fraction at byte {}", pos_));
    return millis;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::expected<WallClock, std::string> read_wall_clock(Reader& in, Form form) {
  const bool rfc3339 = form == Form::Rfc3339;
  // Each field: its digits, then the character (one of a set) that must follow it.
  const struct {
    size_t digits;
    std::string_view name;
    std::string_view next;
    std::string_view next_name;
  } fields[] = {
      {4, "year", "-", "'-' after the year"},
      {2, "month", "-", "'-' after the month"},
      {2, "day", rfc3339 ? "Tt " : " ", rfc3339 ? "'T' or a space after the date" : "a space after the date"},
      {2, "hour", ":", "':' after the hour"},
      {2, "minute", ":", "':' after the minutes"},
      {2, "second", "", ""},
  };
  unsigned value[std::size(fields)] = {};
  for (size_t i = 0; i < std::size(fields); ++i) {
    auto digits = in.digits(fields[i].digits, fields[i].name);
    if (!digits) return std::unexpected(digits.error());
    value[i] = *digits;
    // The seconds have no fixed follower: a fraction, an offset or the end of the text may come
    // next.
    if (fields[i].next.empty()) continue;
    if (auto next = in.one_of(fields[i].next, fields[i].next_name); !next) return std::unexpected(next.error());
  }
  // Names bind by position, so they must stay in the order of the table's rows.
  const auto [year, month, day, hour, minute, second] = value;

  WallClock out;
  out.date = date::year{static_cast<int>(year)} / date::month{month} / date::day{day};
  // Refuses dates such as 2023-02-29 here, because the later conversion to a day count relies on a
  // real calendar date.
  if (!out.date.ok()) return std::unexpected(fmt::format("no such date: {:04}-{:02}-{:02}", year, month, day));
  // RFC 3339 allows a leap second; a local wall-clock time does not.
  if (hour > 23 || minute > 59 || second > (rfc3339 ? 60u : 59u))
    return std::unexpected(fmt::format("no such time of day: {:02}:{:02}:{:02}", hour, minute, second));
  out.hour = hour;
  out.minute = minute;
  out.second = second;
  // The fraction is optional, but a "." without a digit after it is an error.
  if (in.take(".")) {
    auto millis = in.fraction_millis();
    if (!millis) return std::unexpected(millis.error());
    out.millis = *millis;
  }
  return out;
}

std::string trailing_text_error(const Reader& in) {
  return fmt::format("unexpected text after the time at byte {}", in.pos());
}

template <class Duration>
UtcDateTime fields_of(date::sys_time<Duration> instant) {
  // Rounds down, not towards zero, so that instants before 1970 keep a time of day that is not
  // negative: -1 microsecond becomes 1969-12-31 23:59:59 with 999999 microseconds.
  const date::sys_days day = date::floor<date::days>(instant);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Duration> time{instant - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(time.hours().count()),
          static_cast<unsigned>(time.minutes().count()),
          static_cast<unsigned>(time.seconds().count()),
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(time.subseconds()).count())};
}

}  // namespace

UtcDateTime utc_date_time(int64_t unix_us) {
  return fields_of(date::sys_time<std::chrono::microseconds>(std::chrono::microseconds(unix_us)));
}

std::expected<int64_t, std::string> parse_rfc3339_ms(std::string_view text) {
  Reader in(text);
  auto wall = read_wall_clock(in, Form::Rfc3339);
  if (!wall) return std::unexpected(wall.error());
  int64_t offset_seconds = 0;
  // Nothing to do beyond taking the letter: the offset stays 0.
  if (in.take("Zz")) {
  } else if (const bool plus = in.take("+"); plus || in.take("-")) {
    auto hours = in.digits(2, "offset hours");
    if (!hours) return std::unexpected(hours.error());
    if (auto colon = in.one_of(":", "':' in the offset"); !colon) return std::unexpected(colon.error());
    auto minutes = in.digits(2, "offset minutes");
    if (!minutes) return std::unexpected(minutes.error());
    if (*hours > 23 || *minutes > 59)
      return std::unexpected(fmt::format("no such offset: {:02}:{:02}", *hours, *minutes));
    // The sum is unsigned, so it is widened to a signed type before the sign is applied; otherwise
    // a negative offset would wrap around.
    offset_seconds = static_cast<int64_t>(*hours * 3600 + *minutes * 60) * (plus ? 1 : -1);
  } else {
    return std::unexpected(fmt::format("expected 'Z' or an offset (+hh:mm, -hh:mm) at byte {}", in.pos()));
  }
  if (!in.at_end()) return std::unexpected(trailing_text_error(in));
  // A leap second is kept inside its minute rather than moved into the next one (or the next day).
  const int64_t days = date::sys_days(wall->date).time_since_epoch().count();
  // The offset is subtracted because it says how far the written time is ahead of UTC: 12:00 at
  // +02:00 is 10:00 UTC. With the clamp, 23:59:60.5 yields the same result as 23:59:59.5.
  const int64_t seconds = days * 86'400 + int64_t{wall->hour} * 3600 + int64_t{wall->minute} * 60 +
                          int64_t{std::min(wall->second, 59u)} - offset_seconds;
  return seconds * 1000 + wall->millis;
}

std::expected<int64_t, std::string> parse_local_date_time_ms(std::string_view text) {
  Reader in(text);
  auto wall = read_wall_clock(in, Form::LocalWallClock);
  if (!wall) return std::unexpected(wall.error());
  if (!in.at_end()) return std::unexpected(trailing_text_error(in));

  // Try the wall-clock time as standard and as daylight time; keep the readings that map back
  // to exactly that wall-clock time (none: skipped hour; two: repeated hour, earlier wins).
  tzset();
  std::optional<time_t> earliest;
  for (int dst : {0, 1}) {
    struct tm wanted {};
    wanted.tm_year = static_cast<int>(wall->date.year()) - 1900;
    wanted.tm_mon = static_cast<int>(static_cast<unsigned>(wall->date.month())) - 1;
    wanted.tm_mday = static_cast<int>(static_cast<unsigned>(wall->date.day()));
    wanted.tm_hour = static_cast<int>(wall->hour);
    wanted.tm_min = static_cast<int>(wall->minute);
    wanted.tm_sec = static_cast<int>(wall->second);
    wanted.tm_isdst = dst;
    // mktime rewrites its argument into normal form, so it gets a copy and `wanted` stays as
    // written for the comparison below.
    struct tm probe = wanted;
    const time_t instant = mktime(&probe);
    if (instant == static_cast<time_t>(-1)) continue;
    struct tm back {};
    if (!localtime_r(&instant, &back)) continue;
    // For a clock going from 02:00 straight to 03:00, a wanted 02:30 comes back as another hour
    // and is dropped.
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday ||
        back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec)
      continue;
    // When 02:30 occurs twice as UTC+2 falls back to UTC+1, the standard reading is 01:30 UTC and
    // the daylight one, tried second, is 00:30 UTC and replaces it.
    if (!earliest || instant < *earliest) earliest = instant;
  }
  if (!earliest) return std::unexpected(std::string("the local clock never shows this time (skipped by a change of zone offset)"));
  // struct tm has no field for fractions, so the milliseconds are added only here.
  return static_cast<int64_t>(*earliest) * 1000 + wall->millis;
}

std::optional<std::string> unix_seconds_to_rfc3339(int64_t seconds) {
  // Both bounds are inclusive. Outside them the year would need a sign or a fifth digit and break
  // the fixed-width form.
  if (seconds < kFirstFourDigitYearSecond || seconds > kLastFourDigitYearSecond) return std::nullopt;
  const UtcDateTime t = fields_of(date::sys_seconds(std::chrono::seconds(seconds)));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string rfc3339_utc_micros(int64_t unix_us) {
  const UtcDateTime t = utc_date_time(unix_us);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.micros);
}

std::string utc_date_text(int64_t unix_us) {
  const UtcDateTime t = utc_date_time(unix_us);
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// Takes milliseconds, unlike the two functions above, which take microseconds. Zero gives
// "19700101-000000".
std::string utc_compact_stamp(int64_t unix_ms) {
  const UtcDateTime t = fields_of(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms)));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Joins the two halves into one count of 100 ns units. Times before 1970 give 0, as do values with
// the top bit set, which turn negative in the cast. A count 12,345,678 units past the epoch gives
// 1000 + 234 = 1234 ms.
int64_t filetime_to_unix_ms(uint32_t low, uint32_t high) {
  const int64_t v = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  if (v < kUnixEpochFiletime) return 0;
  const int64_t d = v - kUnixEpochFiletime;
  return (d / 10'000'000) * 1'000 + (d % 10'000'000) / 10'000;
}

// Nanoseconds below a full 100 are cut off: 1 second and 250 ns add 10,000,002 units to the epoch.
int64_t unix_to_filetime(int64_t seconds, int64_t nanoseconds) {
  return kUnixEpochFiletime + seconds * 10'000'000 + nanoseconds / 100;
}

}  // namespace mewlark
