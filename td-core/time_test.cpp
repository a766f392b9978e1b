/*
 * Checks the RFC 3339 writers and readers against instants built from calendar parts,
 * independently of the parser. Writer output is also read back, which ties both directions
 * together, and the refusal table runs through both readers: one must give nothing, the other the
 * exact reason.
 */
#include "td-core/time.hpp"

#include <gtest/gtest.h>

namespace td::core {
namespace {

using namespace std::chrono;

// Adds plain durations to a UTC date without range checks, so callers must pass a real date and
// time.
Timestamp at(year_month_day ymd, long long h, long long m, long long s, long long us = 0) {
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{s} + microseconds{us};
}

TEST(Rfc3339, WritersGiveSixDigitsTrimmedDigitsOrWholeSeconds) {
  struct Case {
    Timestamp t;
    // What the three writers give for the same instant: six digits, trailing zeros dropped, and no
    // fraction. A whole second makes the last two equal.
    std::string_view micros, trimmed, seconds;
  } cases[] = {
      {at(2026y / 1 / 2, 3, 4, 5), "2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05Z",
       "2026-01-02T03:04:05Z"},
      {at(2026y / 1 / 2, 3, 4, 5, 500'000), "2026-01-02T03:04:05.500000Z", "2026-01-02T03:04:05.5Z",
       "2026-01-02T03:04:05Z"},
      {at(2026y / 1 / 2, 3, 4, 5, 123'456), "2026-01-02T03:04:05.123456Z",
       "2026-01-02T03:04:05.123456Z", "2026-01-02T03:04:05Z"},
      {at(2025y / 1 / 2, 3, 4, 5, 250'000), "2025-01-02T03:04:05.250000Z",
       "2025-01-02T03:04:05.25Z", "2025-01-02T03:04:05Z"},
      {Timestamp{}, "1970-01-01T00:00:00.000000Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before the epoch the fraction still counts forward from the second.
      {Timestamp{microseconds{-1}}, "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z",
       "1969-12-31T23:59:59Z"},
      {at(2024y / 2 / 29, 23, 59, 59, 1), "2024-02-29T23:59:59.000001Z",
       "2024-02-29T23:59:59.000001Z", "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_micros(c.t), c.micros);
    EXPECT_EQ(format_rfc3339(c.t), c.trimmed);
    EXPECT_EQ(format_rfc3339_seconds(c.t), c.seconds);
    // Comparing the optional itself makes a refused text fail the check instead of reading an
    // empty value. The whole-second form is not read back, because it has lost the fraction.
    EXPECT_EQ(parse_rfc3339(c.micros), c.t);
    EXPECT_EQ(parse_rfc3339(c.trimmed), c.t);
  }
}

TEST(Rfc3339, ReaderTakesOffsetsAndAnyFraction) {
  // Several rows name this one instant through different offsets: 05:00 at -05:00 is 10:00 UTC,
  // and midnight on 2 March at +14:00 is 10:00 UTC on 1 March. Fractions are cut, not rounded, so
  // .0000009 still gives this instant.
  const Timestamp base = at(2025y / 3 / 1, 10, 0, 0);
  struct Case {
    std::string_view in;
    Timestamp want;
  } cases[] = {
      {"2025-03-01T10:00:00Z", base},
      {"2025-03-01t10:00:00z", base},
      {"2025-03-01T11:30:00+01:30", base},
      {"2025-03-01T05:00:00-05:00", base},
      {"2025-03-01T10:00:00+00:00", base},
      {"2025-03-01T10:00:00-00:00", base},
      {"2025-03-02T00:00:00+14:00", base},
      {"2025-03-01T10:00:00.1Z", base + 100ms},
      {"2025-03-01T10:00:00.123456789Z", base + 123456us},
      {"2025-03-01T10:00:00.0000009Z", base},
      {"2025-03-01T10:00:00.999999999-01:00", base + 1h + 999999us},
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29, 0, 0, 0)},
      {"0000-01-01T00:00:00Z", at(0y / 1 / 1, 0, 0, 0)},
      {"9999-12-31T23:59:59.999999Z", at(9999y / 12 / 31, 23, 59, 59, 999999)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.in), c.want) << c.in;
}

// Rows follow the parser's order of checks. 10:00Z fails as a time because Z stands where the
// second colon belongs, while a space before Z fails later, as a missing offset. Dates that do not
// exist and a 60th second are well formed and fail at the range checks.
TEST(Rfc3339, ReaderRefusesTextsThatAreNoInstant) {
  struct Case {
    std::string_view in, reason;
  } cases[] = {
      {"", "expected a date YYYY-MM-DD"},
      {"yesterday", "expected a date YYYY-MM-DD"},
      {"2025-3-01T10:00:00Z", "expected a date YYYY-MM-DD"},
      {"2025-03-01", "expected T after the date"},
      {"2025-03-01 10:00:00Z", "expected T after the date"},
      {"2025-03-01T10:00Z", "expected a time hh:mm:ss"},
      {"2025-03-01T10:00:00", "missing time zone offset (Z or +hh:mm)"},
      {"2025-03-01T10:00:00.Z", "expected digits after the decimal point"},
      {"2025-03-01T10:00:00+0100", "expected a time zone offset +hh:mm or -hh:mm"},
      {"2025-03-01T10:00:00+01", "expected a time zone offset +hh:mm or -hh:mm"},
      {"2025-03-01T10:00:00+24:00", "time zone offset out of range"},
      {"2025-03-01T10:00:00 Z", "expected a time zone offset (Z or +hh:mm)"},
      {"2025-03-01T10:00:00ZZ", "unexpected text after the offset"},
      {"2025-03-01T10:00:00Z ", "unexpected text after the offset"},
      {"2025-03-01T10:00:00Z[Europe/Berlin]", "unexpected text after the offset"},
      {" 2025-03-01T10:00:00Z", "expected a date YYYY-MM-DD"},
      {"2025-02-29T10:00:00Z", "no such date"},
      {"2025-13-01T10:00:00Z", "no such date"},
      {"2025-04-31T10:00:00Z", "no such date"},
      {"2025-03-00T10:00:00Z", "no such date"},
      {"2025-03-01T24:00:00Z", "time out of range"},
      {"2025-03-01T10:60:00Z", "time out of range"},
      {"2025-03-01T10:00:60Z", "time out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_rfc3339(c.in)) << c.in;
    auto r = read_rfc3339(c.in);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.reason) << c.in;
  }
}

TEST(Rfc3339, NowIsTruncatedToMicroseconds) {
  // The clock may tick finer than a microsecond. The instant is kept in a variable so that both
  // round trips compare with the same value; a second call to now() could differ.
  Timestamp t = now();
  EXPECT_EQ(parse_rfc3339(format_rfc3339_micros(t)), t);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

}  // namespace
}  // namespace td::core
