// The usage records' JSON form, the strict cache reader, the reuse rule and time conversions.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "mewlark/app/usage/usage_model.h"

namespace mewlark::usage {
namespace {

// Pins the JSON text the usage writers produce, which texts the strict reader accepts, when a
// cached snapshot may be reused, and how integer times turn into RFC 3339 text. The tests share no
// state: this sample feeds the writer, round-trip and reuse tests, and each changes its own copy.
// Its five-hour window carries both optional fields and its seven-day window neither, so one
// record covers the present and the absent form. The other cases sit in tables whose failures
// print the offending input.
UsageSnapshot sample_snapshot() {
  UsageSnapshot s;
  s.five_hour = UsageWindow{0, 0, 12.0, "2025-01-01T12:00:00+00:00"};
  s.seven_day = UsageWindow{1500, 3, std::nullopt, std::nullopt};
  s.computed_at = 1'700'000'000'000;
  s.source = "anthropic-oauth";
  return s;
}

TEST(UsageJson, WritesFixedOrderAndLeavesOutAbsentFields) {
  EXPECT_EQ(usage_snapshot_to_json(sample_snapshot()),
            R"({"fiveHour":{"tokens":0,"messages":0,"usedPercentage":12.0,"resetsAt":"2025-01-01T12:00:00+00:00"},)"
            R"("sevenDay":{"tokens":1500,"messages":3},"computedAt":1700000000000,"source":"anthropic-oauth"})");
  // With no provider set, the provider members vanish altogether instead of appearing as null;
  // only the time is left.
  ProvidersUsage usage;
  usage.computed_at = 5;
  EXPECT_EQ(providers_usage_to_json(usage), R"({"computedAt":5})");
  usage.codex = sample_snapshot();
  usage.codex->source.reset();
  // The quote inside the value checks escaping: the expected text is a raw string, so the
  // backslash in it is a real output character.
  usage.codex->seven_day.resets_at = "a\"b";
  EXPECT_EQ(providers_usage_to_json(usage),
            R"({"codex":{"fiveHour":{"tokens":0,"messages":0,"usedPercentage":12.0,"resetsAt":"2025-01-01T12:00:00+00:00"},)"
            R"("sevenDay":{"tokens":1500,"messages":3,"resetsAt":"a\"b"},"computedAt":1700000000000},"computedAt":5})");
}

TEST(UsageJson, PercentagesAreShortestRoundTripWithFraction) {
  // Whole numbers keep a ".0", so 12.0 never turns into the integer 12. NaN and the infinities
  // have no JSON number form and become null.
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},   {37.5, "37.5"}, {0.1, "0.1"},    {0.0, "0.0"},       {-3.0, "-3.0"},
      {1e20, "1.0e+20"}, {1.5e-7, "1.5e-07"}, {std::nan(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(percentage_json(value), text) << value;
  // Exact equality, not a tolerance: the written digits must restore the same double. Rounding
  // 99.99999999999 to a few decimals would fail here.
  for (double value : {0.1, 37.5, 99.99999999999, 1e20, 1.5e-7}) {
    auto back = parse_usage_snapshot(R"({"fiveHour":{"tokens":0,"messages":0,"usedPercentage":)" +
                                     percentage_json(value) +
                                     R"(},"sevenDay":{"tokens":0,"messages":0},"computedAt":0})");
    ASSERT_TRUE(back) << value;
    EXPECT_EQ(*back->five_hour.used_percentage, value);
  }
}

TEST(UsageJson, ReaderRoundTripsTheWriter) {
  auto back = parse_usage_snapshot(usage_snapshot_to_json(sample_snapshot()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_snapshot());
}

TEST(UsageJson, ReaderTable) {
  // Well-formed windows, spliced into the rows so that a refusal can be put down to the one thing
  // the row changes.
  const std::string five = R"("fiveHour":{"tokens":1,"messages":2})";
  const std::string seven = R"("sevenDay":{"tokens":3,"messages":4})";
  struct Case {
    std::string text;
    bool readable;
  };
  // Member order is free and unknown members are skipped, even repeated ones, but a known key
  // given twice is refused even when both values agree. Optional fields may be null. The time may
  // be negative but must be written as an integer within int64_t: 7.0 fails, and so does
  // 9223372036854775808, one past the maximum.
  const Case cases[] = {
      {"{" + five + "," + seven + R"(,"computedAt":7})", true},
      {"{\"computedAt\":7," + seven + "," + five + R"(,"extra":[1,{"x":2}],"extra":1})", true},
      {"{" + five + "," + seven + R"(,"computedAt":-7,"source":null})", true},
      {"  {" + five + "," + seven + "," + R"("computedAt":7}  )" + "\n", true},
      {R"({"fiveHour":{"tokens":1,"messages":2,"usedPercentage":null,"resetsAt":null,"other":"x"},)" + seven +
           R"(,"computedAt":7})",
       true},
      {"{" + seven + R"(,"computedAt":7})", false},                                     // no fiveHour
      {"{" + five + "," + seven + "}", false},                                           // no computedAt
      {R"({"fiveHour":{"tokens":1},)" + seven + R"(,"computedAt":7})", false},            // no messages
      {"{" + five + "," + seven + R"(,"computedAt":7,"computedAt":8})", false},         // key twice
      {R"({"fiveHour":{"tokens":1,"tokens":1,"messages":2},)" + seven + R"(,"computedAt":7})", false},
      {R"({"fiveHour":{"tokens":-1,"messages":2},)" + seven + R"(,"computedAt":7})", false},
      {R"({"fiveHour":{"tokens":1.5,"messages":2},)" + seven + R"(,"computedAt":7})", false},
      {"{" + five + "," + seven + R"(,"computedAt":7.0})", false},
      {"{" + five + "," + seven + R"(,"computedAt":9223372036854775808})", false},
      {"{" + five + "," + seven + R"(,"computedAt":7} x)", false},
      {"{" + five + "," + seven + R"(,"computedAt":7,"source":5})", false},
      {R"({"fiveHour":{"tokens":1,"messages":2,"usedPercentage":"12"},)" + seven + R"(,"computedAt":7})", false},
      {R"({"fiveHour":[],)" + seven + R"(,"computedAt":7})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_usage_snapshot(c.text).has_value(), c.readable) << c.text;
}

TEST(UsageCacheRule, AgeEdges) {
  // About 27.8 hours, large enough that now - max_age stays positive. Otherwise the edge rows
  // would be judged by the rule for missing times instead of by age.
  constexpr int64_t now = 100'000'000;
  constexpr int64_t max_age = kOauthCacheMaxAgeMs;
  struct Case {
    int64_t computed_at;
    bool reused;
  };
  const Case cases[] = {
      {now - max_age, true},                              // exactly the limit
      {now - max_age - 1, false},                         // one past it
      {now - 10 * 60 * 1000, true},
      {0, false},                                         // no time: any age
      {-5, false},
      {now + 60'000, true},                               // from the future
      {1, false},  // positive and far older than the limit
  };
  for (const auto& c : cases) {
    UsageSnapshot cached = sample_snapshot();
    cached.computed_at = c.computed_at;
    auto reused = reuse_cached_usage(cached, now, label::kOauthCached, max_age);
    ASSERT_EQ(reused.has_value(), c.reused) << c.computed_at;
    // A refused row has no snapshot, so the checks below would dereference an empty optional.
    if (!reused) continue;
    EXPECT_EQ(reused->computed_at, c.computed_at);  // keeps its own time, not the tick's
    EXPECT_EQ(reused->source, "anthropic-oauth-cached");
    EXPECT_EQ(reused->five_hour, cached.five_hour);
    EXPECT_EQ(reused->seven_day, cached.seven_day);
  }
  // The age here is the int64_t maximum minus 1, the largest a positive time can have; it must be
  // refused without overflowing.
  UsageSnapshot ancient = sample_snapshot();
  ancient.computed_at = 1;
  EXPECT_FALSE(reuse_cached_usage(ancient, std::numeric_limits<int64_t>::max(), label::kOauthCached, max_age));
}

TEST(UsageTime, IntegerTimes) {
  // Values up to 10,000,000,000 count as seconds and larger ones as milliseconds, so adding 1
  // there drops the date from 2286 to 1970. Negative values stay seconds: -62,167,219,201 is one
  // second before year 0 and gives nothing, whereas as milliseconds it would be a date in 1968.
  const std::pair<int64_t, std::optional<std::string>> cases[] = {
      {1'735'732'800, "2025-01-01T12:00:00+00:00"},
      {1'735'732'800'000, "2025-01-01T12:00:00+00:00"},
      {10'000'000'000, "2286-11-20T17:46:40+00:00"},  // still seconds
      {10'000'000'001, "1970-04-26T17:46:40+00:00"},  // milliseconds
      {0, "1970-01-01T00:00:00+00:00"},
      {-86'400, "1969-12-31T00:00:00+00:00"},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
      {-62'167'219'201, std::nullopt},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(integer_time_to_rfc3339(value), text) << value;
  // The last second with a four-digit year; the next one has no result.
  EXPECT_EQ(unix_seconds_to_rfc3339(253'402'300'799), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(unix_seconds_to_rfc3339(253'402'300'800), std::nullopt);
}

}  // namespace
}  // namespace mewlark::usage
