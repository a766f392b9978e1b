#pragma once
// The run of one due cron slot of a Suite, created unattended on the
// tenant's head revision: the Suite's Tests and hooks planned into cases,
// each case's parameters resolved and frozen and its eligible runners
// chosen, scripts linked, the run written with trigger "schedule" and
// audited. Any problem skips the whole slot with one warning instead of an
// answer; only database failures are errors.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/selector.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/runners.hpp"

namespace td::controllers::suites {

struct ScheduledSlot {
  std::string_view suite_name;
  const spec::Suite* suite = nullptr;
  const spec::SpecTree* tree = nullptr;
  std::int64_t revision = 0;
  core::Timestamp slot{};
  std::string_view idempotency_key;
};

// The new run's id; none when the slot was skipped (its warning logged)
// or the key already names a run. Runs in the caller's transaction and
// neither commits nor rolls back.
store::StoreResult<std::optional<core::Uuid>> create_scheduled_suite_run(
    store::Tx& tx, const core::Uuid& tenant, const ScheduledSlot& slot);

struct ScheduledRunner {
  core::Uuid id;
  boost::json::value facts;
  core::Labels labels;
  bool allows_untrusted_desktop = false;
};

// The runners that may take a scheduled case, in candidate order.
std::vector<core::Uuid> filter_scheduled_runners(
    const std::vector<ScheduledRunner>& candidates, const std::optional<std::string>& desktop_app,
    const std::optional<core::Selector>& selector,
    const std::optional<core::Selector>& environment_selector, bool needs_trusted_desktop);

}  // namespace td::controllers::suites
