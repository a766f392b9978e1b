#pragma once
// Five-field cron schedules: minute hour day-of-month month day-of-week.

#include <cstdint>
#include <string_view>

#include "td-core/result.hpp"

namespace td::core {

struct CronSchedule {
  std::uint64_t minutes = 0;        // bit n: minute n (0-59)
  std::uint32_t hours = 0;          // bits 0-23
  std::uint32_t days_of_month = 0;  // bits 1-31
  std::uint16_t months = 0;         // bits 1-12
  std::uint8_t days_of_week = 0;    // bits 0-6, 0 = Sunday (a written 7 sets bit 0)
  bool day_of_month_star = false;   // the field was exactly "*"
  bool day_of_week_star = false;    // the field was exactly "*"

  // Whether a civil day qualifies: day of month and weekday must both match
  // when either field is "*", and either one suffices when both fields are
  // restricted. `weekday` counts from 0 = Sunday.
  bool day_qualifies(unsigned day_of_month, unsigned weekday) const;

  // Whether the minute of civil time with these fields is scheduled.
  bool matches(unsigned minute, unsigned hour, unsigned day_of_month, unsigned month,
               unsigned weekday) const;

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

// Fields are separated by runs of white space. Each is a comma list of
// items: "*", a value, or a range "low-high", each optionally followed by
// "/step"; months and weekdays also take three-letter names in any case.
// The first failure ends the parse; its message names the field, such as
// "minute value 60 out of range 0..=59".
Result<CronSchedule> parse_cron_schedule(std::string_view text);

}  // namespace td::core
