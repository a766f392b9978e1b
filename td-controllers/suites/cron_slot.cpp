/*
 * Finds a cron slot by walking the zone's wall clock backwards from up_to, through days, hours and
 * minutes, and testing each against the schedule's bit masks. A matching wall time is turned into
 * an instant and compared with the span. Candidates later than up_to are passed over, and the
 * first other one ends the search.
 */
#include "td-controllers/suites/cron_slot.hpp"

#include <chrono>
#include <exception>
#include <string>

namespace td::controllers::suites {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The instant of a wall time by the offset in force just before it: the
// one offset of a unique time, the earlier of a repeated one, and the one
// before the jump of a skipped one.
std::optional<core::Timestamp> wall_to_instant(const date::time_zone& zone,
                                               date::local_seconds wall) {
  try {
    const date::local_info info = zone.get_info(wall);
    // Berlin's skipped 02:30 on 30 March 2025 takes the earlier offset of one hour and gives 01:30
    // UTC, which clocks there show as 03:30.
    const auto sys = date::sys_seconds{wall.time_since_epoch() - info.first.offset};
    return core::Timestamp{sys.time_since_epoch()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const date::time_zone* find_time_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<core::Timestamp> latest_cron_slot(const core::CronSchedule& schedule,
                                                core::Timestamp after, core::Timestamp up_to,
                                                const date::time_zone& zone) {
  if (up_to <= after) return std::nullopt;
  date::local_seconds up_local;
  date::local_seconds after_local;
  try {
    // Whole seconds serve only the wall-clock walk; the comparisons below use the instants in full
    // precision.
    up_local = zone.to_local(date::floor<seconds>(up_to));
    after_local = zone.to_local(date::floor<seconds>(after));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const date::local_days first_day = date::floor<date::days>(up_local);
  const date::local_days after_day = date::floor<date::days>(after_local);
  // A skipped wall time can fire on the next local day: if clocks jump from 23:30 to 00:30, 23:45
  // fires at 00:45. So the day before that of after is walked too.
  const date::local_days last_day = after_day - date::days{1};
  if (date::year_month_day{last_day}.year() < date::year{-9999}) return std::nullopt;
  const auto up_time = date::make_time(up_local - first_day);
  const int up_hour = static_cast<int>(up_time.hours().count());
  const int up_minute = static_cast<int>(up_time.minutes().count());

  for (date::local_days day = first_day; day >= last_day; day -= date::days{1}) {
    const date::year_month_day ymd{day};
    const unsigned month = static_cast<unsigned>(ymd.month());
    if ((schedule.months & (1u << month)) == 0) continue;
    // Counts from Sunday as 0 to Saturday as 6.
    const unsigned weekday = date::weekday{day}.c_encoding();
    if (!schedule.day_qualifies(static_cast<unsigned>(ymd.day()), weekday)) continue;
    const int top_hour = day == first_day ? up_hour : 23;
    for (int h = top_hour; h >= 0; --h) {
      if ((schedule.hours & (1u << h)) == 0) continue;
      const int top_minute = (day == first_day && h == up_hour) ? up_minute : 59;
      for (int m = top_minute; m >= 0; --m) {
        // Minutes run to 59, beyond a 32-bit mask, so the shifted one must be 64 bits wide.
        if ((schedule.minutes & (std::uint64_t{1} << m)) == 0) continue;
        const auto wall = date::local_seconds{day.time_since_epoch()} + std::chrono::hours{h} +
                          minutes{m};
        const auto t = wall_to_instant(zone, wall);
        if (!t) continue;
        // Happens just after a jump: with up_to at 03:10 in Berlin, the skipped 02:30 is the
        // smaller wall time but fires at 03:30.
        if (*t > up_to) continue;
        if (*t > after) return t;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace td::controllers::suites
