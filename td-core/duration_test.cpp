/*
 * Pins down which duration texts parse_duration accepts, the exact value or message each one
 * gives, and what format_duration_compact writes. Each test runs a table of cases through one
 * function, and the formatting test also feeds its output back to the parser.
 */
#include "td-core/duration.hpp"

#include <gtest/gtest.h>

namespace td::core {
namespace {

// Repeated parts add up, so "1h15m15m" is 3'600 + 900 + 900 = 5'400 seconds. A number may lack the
// digits on one side of its point, but not on both.
TEST(ParseDuration, ReadsPartsInAnyOrderAndUnit) {
  struct Case {
    std::string_view in;
    std::uint64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"0", 0, 0},
      {" 0 ", 0, 0},
      {"0s", 0, 0},
      {"1h30m", 5'400, 0},
      {"30m1h", 5'400, 0},
      {"1h15m15m", 5'400, 0},
      {"1.5h", 5'400, 0},
      {"2d", 172'800, 0},
      {"1.5s", 1, 500'000'000},
      {".5s", 0, 500'000'000},
      {"5.s", 5, 0},
      {"1ms5s", 5, 1'000'000},
      {"250ms", 0, 250'000'000},
      {"1us", 0, 1'000},
      {"1\u00b5s", 0, 1'000},
      {"7ns", 0, 7},
      {"1.1s", 1, 100'000'000},
      {"0.0000000015s", 0, 2},  // rounds to the nearest nanosecond
      {"999999999.9999999999ns", 1, 0},
      {"\u3000\t10m\n", 600, 0},
      {"36500d", 3'153'600'000, 0},
      {"3153600000s", 3'153'600'000, 0},
      {"0000000000000000000000000000000000000000000000000000000000000000001s", 1, 0},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    // Stops before the value is taken from a failed result. The message after it is evaluated only
    // when the check fails, so error() is not called on a success.
    ASSERT_TRUE(d) << c.in << ": " << d.error().message;
    EXPECT_EQ(*d, (Duration{c.seconds, c.nanos})) << c.in;
  }
  EXPECT_EQ(parse_duration("1m30s")->to_chrono(), std::chrono::seconds(90));
}

TEST(ParseDuration, RefusesWithMessagesQuotingTheTrimmedText) {
  // 400 digits exceed the range of a double, so this takes the parser's infinity path and must
  // still end in the ordinary message about the limit.
  const std::string huge = std::string(400, '9') + "s";
  // The strings are owned here because the last row builds its message from huge at run time.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "empty duration"},
      {" \t ", "empty duration"},
      {"00", "missing unit in 00"},
      {"5", "missing unit in 5"},
      {" 5 ", "missing unit in 5"},
      {"5h.", "missing unit in 5h."},
      {"1h30", "missing unit in 1h30"},
      {"-5s", "invalid duration -5s"},
      {"+5s", "invalid duration +5s"},
      {"h5", "invalid duration h5"},
      {"1.2.3s", "invalid number in 1.2.3s"},
      {".s", "invalid number in .s"},
      {"1h.m", "invalid number in 1h.m"},
      {"1h 30m", "unknown unit h  in 1h 30m"},
      {"1e3s", "unknown unit e in 1e3s"},
      {"1H", "unknown unit H in 1H"},
      {"1S", "unknown unit S in 1S"},
      {"1sec", "unknown unit sec in 1sec"},
      {"1\u03bcs", "unknown unit \u03bcs in 1\u03bcs"},  // Greek mu is not the micro sign
      {"1w", "unknown unit w in 1w"},
      {"36501d", "duration 36501d exceeds 100 years"},
      {"3153600001s", "duration 3153600001s exceeds 100 years"},
      {"36500d1ms", "duration 36500d1ms exceeds 100 years"},
      {huge, "duration " + huge + " exceeds 100 years"},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    ASSERT_FALSE(d) << c.in;
    // Compares the whole message, including the quoted text: " 5 " must be quoted without its
    // spaces, while the space inside "1h 30m" stays and becomes part of the unit "h ".
    EXPECT_EQ(d.error().message, c.error) << c.in;
  }
}

// The largest 64-bit value shows that formatting has no upper limit of its own. It also leaves
// 25'215 seconds after the days, which is 7 hours and 15 seconds, so the zero minutes are dropped
// from the middle.
TEST(FormatDurationCompact, WritesNonZeroUnitsAndParsesBack) {
  struct Case {
    std::uint64_t seconds;
    std::string_view out;
  } cases[] = {
      {0, "0s"},
      {1, "1s"},
      {59, "59s"},
      {90, "1m30s"},
      {3'600, "1h"},
      {3'660, "1h1m"},
      {86'400, "1d"},
      {90'061, "1d1h1m1s"},
      {86'401, "1d1s"},
      {400 * 86'400ULL, "400d"},
      {18'446'744'073'709'551'615ULL, "213503982334601d7h15s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration_compact(c.seconds), c.out) << c.seconds;
    // The parser refuses anything above 100 years, so only values up to its limit can make the way
    // back.
    if (c.seconds <= kMaxDurationSeconds) {
      EXPECT_EQ(parse_duration(c.out), (Duration{c.seconds, 0})) << c.out;
    }
  }
}

}  // namespace
}  // namespace td::core
