#pragma once
// Trimming one tenant's history, and finding and forgetting its silent
// agents. Every statement names the tenant explicitly besides the
// row-level security of the caller's tenant transaction. Periods are whole
// days (at least 1), turned into intervals by the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

using td::core::Uuid;

StoreResult<std::int64_t> trim_agent_status_events(Tx& tx, const Uuid& tenant, std::int32_t days);
StoreResult<std::int64_t> trim_agent_log_entries(Tx& tx, const Uuid& tenant, std::int32_t days);
StoreResult<std::int64_t> trim_secret_deliveries(Tx& tx, const Uuid& tenant, std::int32_t days);
// Served-class records older than 30 days.
StoreResult<std::int64_t> trim_class_served(Tx& tx, const Uuid& tenant);
// Connection runs not held, older than 90 days.
StoreResult<std::int64_t> trim_connection_runs(Tx& tx, const Uuid& tenant);
// The test's runs beyond the newest `keep_passed` passed and `keep_failed`
// other ones; runs a suite case names are neither deleted nor counted.
// The deleted ids.
StoreResult<std::vector<Uuid>> trim_test_runs(Tx& tx, const Uuid& tenant,
                                              std::string_view test_name, std::int64_t keep_failed,
                                              std::int64_t keep_passed);
// Finished suite runs beyond the newest `keep` (unfinished runs are kept
// but count among the newest), deleted with their cases and their cases'
// test runs; the ids of those test runs, whose stored files go next.
StoreResult<std::vector<Uuid>> prune_suite_runs(Tx& tx, const Uuid& tenant, std::int64_t keep);
// When the controller shard of the tenant last resumed.
StoreResult<std::optional<Timestamp>> select_tenant_shard_resumed_at(Tx& tx, const Uuid& tenant);

struct SilentAgent {
  Uuid id;
  Uuid host_id;
  std::string kind;
  std::string external_id;
  Timestamp silent_since;  // last seen (or enrolled), not before the floor
};

// The tenant's agents silent for more than `after_seconds`, longest silent
// first (then by id), at most `limit`.
StoreResult<std::vector<SilentAgent>> select_silent_agents(Tx& tx, const Uuid& tenant,
                                                           double after_seconds,
                                                           const std::optional<Timestamp>& floor,
                                                           std::int64_t limit);
// The agent again, locked; none when it is gone.
StoreResult<std::optional<SilentAgent>> lock_silent_agent(Tx& tx, const Uuid& tenant,
                                                          const Uuid& id,
                                                          const std::optional<Timestamp>& floor);
// Deletes the host when nothing holds it any more (no owner team, no
// agent, no manual or inventory label, no connection record); its name,
// or none when it stays.
StoreResult<std::optional<std::string>> delete_unheld_host(Tx& tx, const Uuid& tenant,
                                                           const Uuid& id);

}  // namespace td::store

namespace td::store {

struct DueConnection {
  Uuid id;
  boost::json::value config;
};

// The tenant's enabled connections that have runs and are due, locked
// (rows another transaction holds are skipped).
StoreResult<std::vector<DueConnection>> lock_due_connections(Tx& tx, const Uuid& tenant);
StoreResult<void> set_connection_next_run(Tx& tx, const Uuid& tenant, const Uuid& id,
                                          double seconds_from_now);

}  // namespace td::store
