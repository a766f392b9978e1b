#pragma once
// Kubernetes connectors (one per tenant, cluster and namespace) and the
// workloads they apply.
//
// Every function runs on the caller's transaction, names the tenant in its
// statement and never commits; database errors are returned unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct ConnectorRecord {
  Uuid id;
  Uuid tenant_id;
  std::string cluster;
  std::string namespace_;
  std::optional<Uuid> enrollment_token_id;
  std::optional<std::string> version;
  std::optional<std::string> local_url;
  boost::json::value report;
  std::optional<std::string> identity_subject;
  std::optional<Bytes> identity_fingerprint;
  std::optional<Uuid> identity_anchor_id;
  std::optional<Timestamp> identity_not_after;
  core::Assurance assurance = core::Assurance::low;
  Timestamp enrolled_at;
  std::optional<Timestamp> last_seen_at;
};

template <>
struct RowShape<ConnectorRecord> {
  using T = ConnectorRecord;
  static constexpr std::string_view table = "connector";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id), col("cluster", &T::cluster),
      col("namespace", &T::namespace_), col("enrollment_token_id", &T::enrollment_token_id),
      col("version", &T::version), col("local_url", &T::local_url), col("report", &T::report),
      col("identity_subject", &T::identity_subject),
      col("identity_fingerprint", &T::identity_fingerprint),
      col("identity_anchor_id", &T::identity_anchor_id),
      col("identity_not_after", &T::identity_not_after), col("assurance", &T::assurance).text(),
      col("enrolled_at", &T::enrolled_at), col("last_seen_at", &T::last_seen_at));
};

// A workload's rendered desired state; its hash and objects go together.
struct WorkloadDesired {
  Bytes hash;
  boost::json::value objects;
};

struct WorkloadRecord;  // td-store/connector_agent.hpp

StoreResult<std::optional<ConnectorRecord>> find_connector_by_id(Tx& tx, const Uuid& tenant,
                                                                 const Uuid& id);
// Ordered by cluster, then namespace.
StoreResult<std::vector<ConnectorRecord>> list_connectors(Tx& tx, const Uuid& tenant);
// Stores a report; rows changed (0 when the tenant has no such connector).
StoreResult<std::int64_t> update_connector_report(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                  std::string_view version,
                                                  std::string_view local_url,
                                                  const boost::json::value& report);
// The pods the connector carries, ordered by external id.
StoreResult<std::vector<AgentInstance>> list_agent_instances_of_connector(Tx& tx,
                                                                          const Uuid& tenant,
                                                                          const Uuid& connector);
// Every workload row of the tenant, removed ones included, by name.
StoreResult<std::vector<WorkloadRecord>> list_workloads(Tx& tx, const Uuid& tenant);
// Deletes the connector (its sessions go with it, its workloads keep their
// rows without a connector); the agent instances through it must be gone.
// Rows deleted.
StoreResult<std::int64_t> delete_connector(Tx& tx, const Uuid& tenant, const Uuid& id);
// Writes the desired side of a workload. A new one starts "failed" with a
// reason, else "applying"; an existing one restarts at "applying" only when
// its desired hash changed, moves to "failed" when a reason is given, and
// otherwise keeps its state. A row that would stay as it is is not written.
// Rows changed.
StoreResult<std::int64_t> upsert_workload(Tx& tx, const Uuid& tenant, std::string_view name,
                                          const std::optional<Uuid>& connector,
                                          std::int64_t desired_revision,
                                          const std::optional<WorkloadDesired>& desired,
                                          const std::optional<std::string>& reason,
                                          const std::optional<std::string>& message);

}  // namespace td::store
