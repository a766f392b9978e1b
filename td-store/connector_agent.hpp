#pragma once
// What the connector's own endpoints write and read: its enrollment (one
// row per tenant, cluster and namespace, re-bound by every enrollment) and
// the workloads it runs.
//
// Every function runs on the caller's transaction, names the tenant in its
// statement and never commits; database errors are returned unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/agents_sessions.hpp"
#include "td-store/connectors.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct WorkloadRecord {
  Uuid tenant_id;
  std::string name;
  std::optional<Uuid> connector_id;
  std::int64_t desired_revision_id = 0;
  std::optional<Bytes> desired_hash;
  std::optional<boost::json::value> desired;
  std::optional<Bytes> applied_hash;
  std::optional<Timestamp> applied_at;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  boost::json::value status;
  Timestamp updated_at;
  std::optional<Timestamp> removed_at;
};

template <>
struct RowShape<WorkloadRecord> {
  using T = WorkloadRecord;
  static constexpr std::string_view table = "workload";
  static constexpr auto columns = row_columns<T>(
      col("tenant_id", &T::tenant_id), col("name", &T::name), col("connector_id", &T::connector_id),
      col("desired_revision_id", &T::desired_revision_id), col("desired_hash", &T::desired_hash),
      col("desired", &T::desired), col("applied_hash", &T::applied_hash),
      col("applied_at", &T::applied_at), col("state", &T::state), col("reason", &T::reason),
      col("message", &T::message), col("status", &T::status), col("updated_at", &T::updated_at),
      col("removed_at", &T::removed_at));
};

StoreResult<std::optional<ConnectorRecord>> find_connector_by_name(Tx& tx, const Uuid& tenant,
                                                                   std::string_view cluster,
                                                                   std::string_view namespace_);

// Creates the connector with `new_id`, or re-binds the existing one of the
// same cluster and namespace to the token (its id kept, enrolled_at now).
// The connector's id either way.
StoreResult<Uuid> upsert_enrolled_connector(Tx& tx, const Uuid& tenant, const Uuid& new_id,
                                            std::string_view cluster, std::string_view namespace_,
                                            const Uuid& enrollment_token_id);

// Binds the certificate; the four columns are written together.
StoreResult<std::int64_t> bind_connector_identity(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                  std::string_view subject,
                                                  const Bytes& fingerprint, const Uuid& anchor_id,
                                                  const std::optional<Timestamp>& not_after);

// Every workload row of the connector, removed ones included, by name.
StoreResult<std::vector<WorkloadRecord>> list_connector_workloads(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& connector);

// What every report records: the version, the URL unless none is given
// (the stored one stays) and the last-seen time; the whole report when one
// is given, else the stored report stays as it is at the update, whoever
// wrote it. Rows changed.
StoreResult<std::int64_t> record_connector_report(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                  std::string_view version,
                                                  const std::optional<std::string>& local_url,
                                                  const std::optional<boost::json::value>& report);

// Replaces an instance's flags when they differ; rows changed.
StoreResult<std::int64_t> set_agent_flags(Tx& tx, const Uuid& tenant, const Uuid& id,
                                          const std::vector<std::string>& flags);

// What the connector reported of one of its workloads still in the spec.
struct WorkloadReport {
  std::optional<Bytes> applied_hash;  // none: the stored one stays
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  boost::json::value status;
};
// Writes the report on the connector's row of that name unless the row
// was removed from the spec; applied_at moves only with a new hash and
// updated_at only with a new state or reason. Rows changed.
StoreResult<std::int64_t> record_workload_status(Tx& tx, const Uuid& tenant, const Uuid& connector,
                                                 std::string_view name,
                                                 const WorkloadReport& report);
// Deletes the connector's row of that name once removed from the spec.
StoreResult<std::int64_t> delete_removed_workload(Tx& tx, const Uuid& tenant, const Uuid& connector,
                                                  std::string_view name);

// Claims up to `limit` of the connector's queued, unexpired sessions, the
// oldest first, skipping rows another transaction holds: they are running
// from now on. The claimed rows by creation.
StoreResult<std::vector<AgentSessionRecord>> claim_connector_sessions(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& connector,
                                                                      std::int64_t limit);
// Ends the connector's running session (done or failed); rows changed.
StoreResult<std::int64_t> finish_connector_session(Tx& tx, const Uuid& tenant,
                                                   const Uuid& connector, const Uuid& id,
                                                   core::SessionState state,
                                                   const std::optional<boost::json::value>& result,
                                                   const std::optional<std::string>& error);
// Wakes whoever waits for the session, when the transaction commits.
StoreResult<void> notify_session_waiters(Tx& tx, const Uuid& session);

}  // namespace td::store
