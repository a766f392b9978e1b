/*
 * Checks cron parsing and matching through the public functions alone. Expected masks are built by
 * bits and span_bits, independently of the parser, and compared with the fields of the parsed
 * schedule. Refusals are compared by their full message text, so changing the wording in the
 * parser means changing the table here. The last tests cover the star flags and how the two day
 * fields combine.
 */
#include "td-core/cron.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace td::core {
namespace {

// The 64-bit one matters: minutes above 31 would not fit a 32-bit shift.
std::uint64_t bits(std::initializer_list<unsigned> values) {
  std::uint64_t b = 0;
  for (unsigned v : values) b |= std::uint64_t{1} << v;
  return b;
}

// Both ends are included, as in a cron range.
std::uint64_t span_bits(unsigned low, unsigned high) {
  std::uint64_t b = 0;
  for (unsigned v = low; v <= high; ++v) b |= std::uint64_t{1} << v;
  return b;
}

TEST(CronSchedule, FiveStarsMatchEverything) {
  auto s = parse_cron_schedule("* * * * *");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->minutes, span_bits(0, 59));
  EXPECT_EQ(s->hours, span_bits(0, 23));
  EXPECT_EQ(s->days_of_month, span_bits(1, 31));
  EXPECT_EQ(s->months, span_bits(1, 12));
  // The star covers 0-7 while parsing, but bit 7 is folded into bit 0, so only 0-6 remain.
  EXPECT_EQ(s->days_of_week, span_bits(0, 6));
  EXPECT_TRUE(s->day_of_month_star);
  EXPECT_TRUE(s->day_of_week_star);
}

TEST(CronSchedule, WhiteSpaceOfAnyKindSeparatesFields) {
  auto want = parse_cron_schedule("0 12 * * 1");
  ASSERT_TRUE(want);
  // Besides ASCII blanks, the last text uses a no-break space and an ideographic space. Both take
  // several bytes in UTF-8, so splitting byte by byte on ASCII blanks would not separate those
  // fields.
  for (std::string_view text : {"  0\t12   *\t\t* 1  ", "0\n12 * * 1\n", "0\u00a012\u3000* * 1"}) {
    EXPECT_EQ(parse_cron_schedule(text), want) << text;
  }
}

TEST(CronSchedule, ListsRangesStepsAndNamesGiveTheirSets) {
  // Returns one mask of the schedule, with index counting the fields from 0 as they are written.
  // ASSERT_TRUE can't be used in a lambda that returns a value, hence the explicit return of 0
  // after a failed parse.
  auto field = [](std::string_view expr, int index) -> std::uint64_t {
    auto s = parse_cron_schedule(expr);
    EXPECT_TRUE(s) << expr << ": " << s.error().message;
    if (!s) return 0;
    switch (index) {
      case 0: return s->minutes;
      case 1: return s->hours;
      case 2: return s->days_of_month;
      case 3: return s->months;
      default: return s->days_of_week;
    }
  };
  EXPECT_EQ(field("*/15 * * * *", 0), bits({0, 15, 30, 45}));
  // 59 is the largest step minutes accept, and it still reaches a second value.
  EXPECT_EQ(field("*/59 * * * *", 0), bits({0, 59}));
  EXPECT_EQ(field("5/15 * * * *", 0), bits({5, 20, 35, 50}));
  EXPECT_EQ(field("10-20/5 * * * *", 0), bits({10, 15, 20}));
  EXPECT_EQ(field("1,2,5-7,+9 * * * *", 0), bits({1, 2, 5, 6, 7, 9}));
  EXPECT_EQ(field("0 0-23/6 * * *", 1), bits({0, 6, 12, 18}));
  EXPECT_EQ(field("0 0 1,15,31 * *", 2), bits({1, 15, 31}));
  EXPECT_EQ(field("0 0 * JAN-MAR *", 3), bits({1, 2, 3}));
  EXPECT_EQ(field("0 0 * jan,Dec *", 3), bits({1, 12}));
  // Steps count from the field's minimum, which is 1 for months: 1, 6, 11 rather than 5, 10.
  EXPECT_EQ(field("0 0 * */5 *", 3), bits({1, 6, 11}));
  EXPECT_EQ(field("0 0 * * MON-FRI", 4), bits({1, 2, 3, 4, 5}));
  EXPECT_EQ(field("0 0 * * mon-fri", 4), bits({1, 2, 3, 4, 5}));
  EXPECT_EQ(field("0 0 * * 1-5", 4), bits({1, 2, 3, 4, 5}));
  EXPECT_EQ(field("0 0 * * 0", 4), bits({0}));
  EXPECT_EQ(field("0 0 * * 7", 4), bits({0}));
  // The range is expanded as 5, 6, 7 before 7 becomes 0. Folding 7 while reading the value would
  // make this 5-0, an inverted range.
  EXPECT_EQ(field("0 0 * * 5-7", 4), bits({0, 5, 6}));
  EXPECT_EQ(field("0 0 * * sat,SUN", 4), bits({0, 6}));
  // The star gives 0 and 7, which are both Sunday, so one bit is left.
  EXPECT_EQ(field("0 0 * * */7", 4), bits({0}));
}

// Messages quote the piece that failed, which shows where the text was cut. Only the first slash
// or dash splits an item, so "1/2/3" reports step "2/3" and "1-2-3" reports value "2-3". In "-5"
// the low end is empty, so nothing follows "value". A number beyond 32 bits counts as unreadable,
// not out of range, and is quoted as written.
TEST(CronSchedule, RefusesWithTheFirstFailure) {
  struct Case {
    std::string_view expr, error;
  } cases[] = {
      {"",
       "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got 0"},
      {"* * * *",
       "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got 4"},
      {"0 * * * * *",
       "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got 6"},
      {"*/0 * * * *", "invalid step 0 in minute field"},
      {"*/60 * * * *", "invalid step 60 in minute field"},
      {"*/+0 * * * *", "invalid step 0 in minute field"},
      {"*/ * * * *", "invalid step  in minute field"},
      {"*/+ * * * *", "invalid step + in minute field"},
      {"*/-1 * * * *", "invalid step -1 in minute field"},
      {"*/1x * * * *", "invalid step 1x in minute field"},
      {"*/4294967296 * * * *", "invalid step 4294967296 in minute field"},
      {"*/4294967295 * * * *", "invalid step 4294967295 in minute field"},
      {"1/2/3 * * * *", "invalid step 2/3 in minute field"},
      {"0 */24 * * *", "invalid step 24 in hour field"},
      {"30-10 * * * *", "range 30-10 is inverted in minute field"},
      {"1,,2 * * * *", "invalid minute field 1,,2"},
      {"1, * * * *", "invalid minute field 1,"},
      {",1 * * * *", "invalid minute field ,1"},
      {"60 * * * *", "minute value 60 out of range 0..=59"},
      {"0 24 * * *", "hour value 24 out of range 0..=23"},
      {"0 0 0 * *", "day-of-month value 0 out of range 1..=31"},
      {"0 0 32 * *", "day-of-month value 32 out of range 1..=31"},
      {"0 0 * 13 *", "month value 13 out of range 1..=12"},
      {"0 0 * 0 *", "month value 0 out of range 1..=12"},
      {"0 0 * * 8", "day-of-week value 8 out of range 0..=7"},
      {"-5 * * * *", "invalid minute value "},
      {"5- * * * *", "invalid minute value "},
      {"1-2-3 * * * *", "invalid minute value 2-3"},
      {"/5 * * * *", "invalid minute value "},
      {"a * * * *", "invalid minute value a"},
      {"99999999999 * * * *", "invalid minute value 99999999999"},
      {"0 0 * January *", "invalid month value January"},
      {"0 0 * * Monday", "invalid day-of-week value Monday"},
      {"0 0 * * MON-", "invalid day-of-week value "},
      {"0 0 JAN * *", "invalid day-of-month value JAN"},
      {"MON * * * *", "invalid minute value MON"},
      {"0 0 * * SUN-MON,8", "day-of-week value 8 out of range 0..=7"},
      // The first field's failure wins over a later one.
      {"60 24 * * *", "minute value 60 out of range 0..=59"},
  };
  for (const auto& c : cases) {
    auto s = parse_cron_schedule(c.expr);
    // Must stop the test on an unexpected success, since the next line reads error(), which exists
    // only after a failure.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().message, c.error) << c.expr;
  }
}

TEST(CronSchedule, PlusSignAndStarStepsStillRestrict) {
  auto plus = parse_cron_schedule("+5 * * * *");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->minutes, bits({5}));
  auto step = parse_cron_schedule("0 0 */1 * *");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->days_of_month, span_bits(1, 31));
  // All 31 days are set, yet the flag stays false, because only the bare "*" counts as a star.
  EXPECT_FALSE(step->day_of_month_star);
  EXPECT_TRUE(step->day_of_week_star);
}

// The weekday is passed in and not checked against the date, so the pairs need not belong to one
// real month. With "1 * MON", day 1 passes by date, day 8 by weekday, and day 9 on a Thursday by
// neither.
TEST(CronSchedule, DaysCombineWithOrOnlyWhenBothFieldsAreRestricted) {
  constexpr unsigned kSunday = 0, kMonday = 1, kWednesday = 3, kThursday = 4;
  auto both = parse_cron_schedule("0 9 1 * MON");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->day_qualifies(1, kWednesday));
  EXPECT_TRUE(both->day_qualifies(8, kMonday));
  EXPECT_FALSE(both->day_qualifies(9, kThursday));

  auto weekly = parse_cron_schedule("0 9 * * MON");
  ASSERT_TRUE(weekly);
  EXPECT_FALSE(weekly->day_qualifies(1, kWednesday));
  EXPECT_TRUE(weekly->day_qualifies(8, kMonday));

  auto monthly = parse_cron_schedule("0 9 1 * *");
  ASSERT_TRUE(monthly);
  EXPECT_TRUE(monthly->day_qualifies(1, kWednesday));
  EXPECT_FALSE(monthly->day_qualifies(8, kMonday));

  auto step = parse_cron_schedule("0 9 */1 * MON");  // */1 restricts: any day
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->day_qualifies(9, kThursday));

  auto sunday = parse_cron_schedule("30 6 * * 7");
  ASSERT_TRUE(sunday);
  EXPECT_TRUE(sunday->matches(30, 6, 7, 9, kSunday));
  // Each refusal departs from the matching time in one respect: the minute, then the hour, then
  // the day, which moves on to a Monday.
  EXPECT_FALSE(sunday->matches(31, 6, 7, 9, kSunday));
  EXPECT_FALSE(sunday->matches(30, 7, 7, 9, kSunday));
  EXPECT_FALSE(sunday->matches(30, 6, 8, 9, kMonday));

  auto spring = parse_cron_schedule("0 0 * MAR-MAY *");
  ASSERT_TRUE(spring);
  // Both day fields are stars here, so the month alone decides: April lies inside MAR-MAY, June
  // outside.
  EXPECT_TRUE(spring->matches(0, 0, 15, 4, kWednesday));
  EXPECT_FALSE(spring->matches(0, 0, 15, 6, kWednesday));
}

}  // namespace
}  // namespace td::core
