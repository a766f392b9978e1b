#pragma once
// The suite scheduler: for each Suite of the tenant's head revision with a
// cron `schedule`, the latest slot after the one it last handled and not
// after now gets one run, keyed "schedule:{suite}:{slot}" so that a slot
// never yields two runs. Missed slots are not caught up one by one. Each
// Suite is handled in a short transaction of its own.

#include <string>

#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers::suites {

struct SchedulerInputs {
  const store::StorePool* db = nullptr;
  render::SpecTreeCache* trees = nullptr;
  // When this process started: the lower bound for a Suite seen the
  // first time.
  core::Timestamp baseline{};
};

// "schedule:nightly:2025-03-30T01:30:00Z".
std::string scheduled_run_key(std::string_view suite, core::Timestamp slot);

// Suites handled before a failure stay committed; the failing one rolls
// back and the rest wait for the next pass. Blocking.
store::StoreResult<void> schedule_suites(const SchedulerInputs& in, const core::Uuid& tenant,
                                         core::Timestamp now);

}  // namespace td::controllers::suites
