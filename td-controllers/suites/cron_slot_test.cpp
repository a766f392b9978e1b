/*
 * Drives latest_cron_slot from text: each case gives a cron expression, a span and a zone, and
 * names the expected instant or none. The cases cover the ends of the span, the rule for combining
 * the two day fields, and the clock changes in Berlin. A second test covers the zone lookup that
 * the helper relies on.
 */
#include "td-controllers/suites/cron_slot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "td-core/time.hpp"

namespace td::controllers::suites {
namespace {

// The text must be valid RFC 3339, as the parsed result is dereferenced without a check.
core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

// Parses the inputs, runs the search and formats the result, so a failed case prints readable
// times. No slot stays nullopt, which a case can expect like any other value.
std::optional<std::string> slot(std::string_view cron, std::string_view after,
                                std::string_view up_to, std::string_view zone = "UTC") {
  auto schedule = core::parse_cron_schedule(cron);
  EXPECT_TRUE(schedule) << cron;
  const auto* z = find_time_zone(zone);
  EXPECT_NE(z, nullptr) << zone;
  auto found = latest_cron_slot(*schedule, at(after), at(up_to), *z);
  if (!found) return std::nullopt;
  return core::format_rfc3339(*found);
}

// The what text labels a failing row; want is empty where the span holds no firing.
struct Case {
  const char* what;
  const char* cron;
  const char* after;
  const char* up_to;
  const char* zone;
  std::optional<std::string> want;
};

TEST(LatestCronSlot, FindsTheLatestFiringInstantOfTheSpan) {
  const Case cases[] = {
      {"latest quarter", "*/15 * * * *", "2025-06-02T10:00:00Z", "2025-06-02T10:20:00Z", "UTC",
       "2025-06-02T10:15:00Z"},
      {"after is excluded", "*/15 * * * *", "2025-06-02T10:15:00Z", "2025-06-02T10:20:00Z", "UTC",
       std::nullopt},
      {"up_to is included", "*/15 * * * *", "2025-06-02T09:59:00Z", "2025-06-02T10:15:00Z", "UTC",
       "2025-06-02T10:15:00Z"},
      {"fraction before the slot", "*/15 * * * *", "2025-06-02T09:00:00Z",
       "2025-06-02T10:14:59.999Z", "UTC", "2025-06-02T10:00:00Z"},
      {"empty span", "* * * * *", "2025-06-02T10:00:00Z", "2025-06-02T10:00:00Z", "UTC",
       std::nullopt},
      {"missed hours give only the latest", "0 * * * *", "2025-06-02T10:00:00Z",
       "2025-06-02T13:20:00Z", "UTC", "2025-06-02T13:00:00Z"},
      // 13 June 2025 is a Friday; 6 June a Friday, 12 June a Thursday.
      {"both day fields: either", "0 9 13 * 5", "2025-06-05T00:00:00Z", "2025-06-12T23:00:00Z",
       "UTC", "2025-06-06T09:00:00Z"},
      {"day of week star: the 13th only", "0 9 13 * *", "2025-06-05T00:00:00Z",
       "2025-06-12T23:00:00Z", "UTC", std::nullopt},
      {"day of month star: Fridays only", "0 9 * * 5", "2025-06-07T00:00:00Z",
       "2025-06-13T23:00:00Z", "UTC", "2025-06-13T09:00:00Z"},
      {"a step over all days restricts", "0 9 */1 * 5", "2025-06-09T00:00:00Z",
       "2025-06-10T23:00:00Z", "UTC", "2025-06-10T09:00:00Z"},
      {"7 is Sunday", "0 9 * * 7", "2025-06-02T00:00:00Z", "2025-06-09T00:00:00Z", "UTC",
       "2025-06-08T09:00:00Z"},
      {"never fires", "0 0 31 2 *", "2024-01-01T00:00:00Z", "2025-06-01T00:00:00Z", "UTC",
       std::nullopt},
      {"over midnight", "0 0 * * *", "2025-03-01T23:30:00Z", "2025-03-02T00:10:00Z", "UTC",
       "2025-03-02T00:00:00Z"},
      // Berlin jumps 02:00 -> 03:00 on 30 March and 03:00 -> 02:00 on 26
      // October 2025.
      {"gap reads the offset before it", "30 2 * * *", "2025-03-29T12:00:00Z",
       "2025-03-30T12:00:00Z", "Europe/Berlin", "2025-03-30T01:30:00Z"},
      {"fold fires at its first occurrence", "30 2 * * *", "2025-10-25T12:00:00Z",
       "2025-10-26T12:00:00Z", "Europe/Berlin", "2025-10-26T00:30:00Z"},
      {"the second occurrence never fires", "30 2 * * *", "2025-10-26T00:30:00Z",
       "2025-10-26T12:00:00Z", "Europe/Berlin", std::nullopt},
      {"gap and the hour after meet once", "30 2,3 * * *", "2025-03-29T12:00:00Z",
       "2025-03-30T12:00:00Z", "Europe/Berlin", "2025-03-30T01:30:00Z"},
      {"that instant is not given again", "30 2,3 * * *", "2025-03-30T01:30:00Z",
       "2025-03-30T12:00:00Z", "Europe/Berlin", std::nullopt},
      {"wall time of the zone", "0 6 * * *", "2025-06-02T00:00:00Z", "2025-06-02T12:00:00Z",
       "Europe/Berlin", "2025-06-02T04:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slot(c.cron, c.after, c.up_to, c.zone), c.want) << c.what;
}

TEST(FindTimeZone, KnowsUtcAndIanaNamesOnly) {
  EXPECT_NE(find_time_zone("UTC"), nullptr);
  EXPECT_NE(find_time_zone("Europe/Berlin"), nullptr);
  // Unknown and empty names give null, not an exception, so callers have a pointer to test.
  EXPECT_EQ(find_time_zone("Mars/Olympus"), nullptr);
  EXPECT_EQ(find_time_zone(""), nullptr);
}

}  // namespace
}  // namespace td::controllers::suites
