#pragma once
// The latest instant at which a five-field cron schedule fires in a time
// zone, within a half-open span (after, up_to]. The fields are read in the
// zone's wall-clock time. A wall time that the clocks skip fires as far
// after the jump as it lay after its start (the offset before the jump);
// a wall time that occurs twice fires only at its first occurrence.

#include <optional>

#include <date/tz.h>

#include "td-core/cron.hpp"
#include "td-core/time.hpp"

namespace td::controllers::suites {

std::optional<core::Timestamp> latest_cron_slot(const core::CronSchedule& schedule,
                                                core::Timestamp after, core::Timestamp up_to,
                                                const date::time_zone& zone);

// The zone of that name in the time-zone database ("UTC" included), or
// null for a name it lacks.
const date::time_zone* find_time_zone(std::string_view name);

}  // namespace td::controllers::suites
