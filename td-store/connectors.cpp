/*
 * Reads and writes connectors and the desired side of their workloads, one statement per call on
 * the caller's transaction. Most of the logic is in upsert_workload, which lets PostgreSQL compare
 * the new values with the stored row and decide on the state, the timestamp and whether to write
 * at all. It shares the workload row with the connector's own status reports, so a repeated write
 * of the same desired state must not disturb what the connector reported.
 */
#include "td-store/connectors.hpp"

#include "td-core/json_write.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::optional<ConnectorRecord>> find_connector_by_id(Tx& tx, const Uuid& tenant,
                                                                 const Uuid& id) {
  return find_tenant_row<ConnectorRecord>(tx, tenant, id);
}

StoreResult<std::vector<ConnectorRecord>> list_connectors(Tx& tx, const Uuid& tenant) {
  return query_rows<ConnectorRecord>(
      tx, "FROM connector WHERE tenant_id = $1 ORDER BY cluster, namespace", tenant);
}

// Overwrites the URL and the report unconditionally, unlike record_connector_report, which keeps
// the stored ones when none are given.
StoreResult<std::int64_t> update_connector_report(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                  std::string_view version,
                                                  std::string_view local_url,
                                                  const boost::json::value& report) {
  return tx.execute(
      "UPDATE connector SET version = $3, local_url = $4, report = $5, last_seen_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant, id, version, local_url, report);
}

StoreResult<std::vector<AgentInstance>> list_agent_instances_of_connector(Tx& tx,
                                                                          const Uuid& tenant,
                                                                          const Uuid& connector) {
  return query_rows<AgentInstance>(
      tx,
      "FROM agent_instance a WHERE a.tenant_id = $1 AND a.connector_id = $2 ORDER BY a.external_id",
      tenant, connector);
}

// WorkloadRecord is only declared in this function's header; its members and row shape come from
// connector_agent.hpp, which this source therefore includes.
StoreResult<std::vector<WorkloadRecord>> list_workloads(Tx& tx, const Uuid& tenant) {
  return query_rows<WorkloadRecord>(tx, "FROM workload WHERE tenant_id = $1 ORDER BY name", tenant);
}

StoreResult<std::int64_t> delete_connector(Tx& tx, const Uuid& tenant, const Uuid& id) {
  return tx.execute("DELETE FROM connector WHERE tenant_id = $1 AND id = $2", tenant, id);
}

// IS DISTINCT FROM treats NULL as an ordinary value, so going from no hash to a hash counts as a
// change and NULL to NULL does not. With hash A stored as 'ready', writing A again without a
// reason keeps 'ready', writing B gives 'applying', and writing A with a reason gives 'failed'. A
// failed row written again with A and no reason stays failed and keeps its reason: a new hash is
// what clears it. A new message alone is stored but leaves updated_at as it was.
StoreResult<std::int64_t> upsert_workload(Tx& tx, const Uuid& tenant, std::string_view name,
                                          const std::optional<Uuid>& connector,
                                          std::int64_t desired_revision,
                                          const std::optional<WorkloadDesired>& desired,
                                          const std::optional<std::string>& reason,
                                          const std::optional<std::string>& message) {
  // Hash and objects are set together or both stay NULL. Without a desired state the update
  // therefore clears the stored document too.
  std::optional<Bytes> hash;
  std::optional<std::string> objects;  // the text, as written
  if (desired) {
    hash = desired->hash;
    // The json type has no equality operator, so the statement compares documents as text. Another
    // key order or spacing thus causes a write, but it does not restart the workload, since the
    // state follows the hash.
    objects = core::to_json_text(desired->objects);
  }
  // $7 reason given, hash changed: compared with the stored row (w).
  return tx.execute(
      "INSERT INTO workload AS w (tenant_id, name, connector_id, desired_revision_id, desired_hash, "
      "desired, state, reason, message) "
      "VALUES ($1, $2, $3, $4, $5, $6::json, CASE WHEN $7::text IS NULL THEN 'applying' ELSE 'failed' END, $7, $8) "
      "ON CONFLICT (tenant_id, name) DO UPDATE SET "
      "connector_id = EXCLUDED.connector_id, desired_revision_id = EXCLUDED.desired_revision_id, "
      "desired_hash = EXCLUDED.desired_hash, desired = EXCLUDED.desired, removed_at = NULL, "
      "state = CASE WHEN $7::text IS NOT NULL THEN 'failed' "
      "WHEN w.desired_hash IS DISTINCT FROM EXCLUDED.desired_hash THEN 'applying' ELSE w.state END, "
      "reason = CASE WHEN $7::text IS NOT NULL OR w.desired_hash IS DISTINCT FROM EXCLUDED.desired_hash "
      "THEN $7 ELSE w.reason END, "
      "message = CASE WHEN $7::text IS NOT NULL OR w.desired_hash IS DISTINCT FROM EXCLUDED.desired_hash "
      "THEN $8 ELSE w.message END, "
      "updated_at = CASE WHEN w.desired_hash IS DISTINCT FROM EXCLUDED.desired_hash "
      "OR ($7::text IS NOT NULL AND w.reason IS DISTINCT FROM $7) THEN now() ELSE w.updated_at END "
      // A row that the update would leave as it is stays unwritten.
      "WHERE w.connector_id IS DISTINCT FROM EXCLUDED.connector_id "
      "OR w.desired_revision_id IS DISTINCT FROM EXCLUDED.desired_revision_id "
      "OR w.desired_hash IS DISTINCT FROM EXCLUDED.desired_hash "
      "OR w.desired::text IS DISTINCT FROM EXCLUDED.desired::text OR w.removed_at IS NOT NULL "
      "OR ($7::text IS NOT NULL AND (w.state IS DISTINCT FROM 'failed' "
      "OR w.reason IS DISTINCT FROM $7 OR w.message IS DISTINCT FROM $8))",
      tenant, name, connector, desired_revision, hash, objects, reason, message);
}

}  // namespace td::store
