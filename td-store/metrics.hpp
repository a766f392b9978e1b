#pragma once
// Installation-wide counts for the metrics scrape: every count is one
// grouped statement in the database; the server only copies the rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

struct TenantStateRow {
  std::string state;
  std::int64_t count = 0;
};

struct InstallationCounts {
  std::map<core::Uuid, std::string> tenant_slugs;  // every tenant, any state
  std::vector<AgentCountRow> agents;               // agents without a host row are left out
  std::vector<ValidationFailureRow> validation_failures;
  std::vector<ActiveRolloutRow> active_rollouts;
  std::int64_t pending_operations = 0;
  std::vector<TenantStateRow> tenants_by_state;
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

}  // namespace td::store
