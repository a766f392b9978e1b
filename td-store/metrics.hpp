#pragma once
// Installation-wide counts for the metrics scrape: every count is one
// grouped statement in the database; the server only copies the rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/selector_sql.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

struct AgentCountRow {
  std::string tenant;  // slug
  std::string kind;
  std::string host_kind;
  std::string availability;
  std::string health;
  std::string sync;
  std::int64_t count = 0;
};

struct ValidationFailureRow {
  std::string tenant;
  std::string kind;
  std::string level;
  std::int64_t count = 0;
};

struct ActiveRolloutRow {
  std::string tenant;
  std::string kind;
  std::string state;
  std::int64_t count = 0;
};

// A state (or any one text) and its count.
struct StateCount {
  std::string state;
  std::int64_t count = 0;
};

struct InstallationCounts {
  std::map<core::Uuid, std::string> tenant_slugs;  // every tenant, any state
  std::vector<AgentCountRow> agents;               // agents without a host row are left out
  std::vector<ValidationFailureRow> validation_failures;
  std::vector<ActiveRolloutRow> active_rollouts;
  std::int64_t pending_operations = 0;
  std::vector<StateCount> tenants_by_state;
  std::int64_t database_bytes = 0;
  std::int32_t database_connections = 0;
};

// Seven statements on the caller's (platform-scoped) transaction; the
// first failure is returned.
StoreResult<InstallationCounts> installation_counts(Tx& tx);

struct CheckpointCounts {
  std::int64_t timed = 0;
  std::int64_t requested = 0;
};

// From pg_stat_checkpointer, else pg_stat_bgwriter (servers before 17);
// none when neither answers. Runs on the pool, outside any transaction.
std::optional<CheckpointCounts> read_checkpoint_counts(const StorePool& pool);

// --- One tenant's counts, each on the caller's tenant transaction -------------------------

struct TenantAgentCountRow {
  std::string kind;
  std::string availability;
  std::string health;
  std::string sync;
  std::string version;  // empty when the agent reported none
  std::int64_t count = 0;
};

// Agents on the hosts that `filter` (an SQL condition over the host alias
// "h" whose placeholders follow $1) admits; `args` are its bind values.
StoreResult<std::vector<TenantAgentCountRow>> count_agent_instances_by_state(
    Tx& tx, const core::Uuid& tenant, std::string_view filter, const core::SqlArgs& args);

StoreResult<std::vector<StateCount>> count_change_sets_by_state(Tx& tx, const core::Uuid& tenant);

struct SuiteRunCountRow {
  std::string suite;        // empty for runs that name their tests
  std::string environment;  // empty for none
  std::string result;
  std::int64_t count = 0;
};

StoreResult<std::vector<SuiteRunCountRow>> count_finished_suite_runs(Tx& tx,
                                                                     const core::Uuid& tenant);

// Cases not finished yet, by state.
StoreResult<std::vector<StateCount>> count_open_suite_run_cases(Tx& tx, const core::Uuid& tenant);

}  // namespace td::store
