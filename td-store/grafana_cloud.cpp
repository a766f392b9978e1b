/*
 * Keeps the database record of a connection's credentials. A row is found or created by
 * ensure_grafana_cloud_resource, filled in by id through update_grafana_cloud_resource and made
 * current by promote_grafana_cloud_resource. None of these takes or checks the provisioning lock,
 * so a caller that needs exclusion must take it and keep that transaction open.
 */
#include "td-store/grafana_cloud.hpp"

#include <fmt/format.h>

#include "td-store/pg/rows.hpp"

namespace td::store {

std::string grafana_cloud_provisioning_key(const Uuid& tenant_id, const Uuid& connection_id) {
  return fmt::format("grafana/{}/{}", tenant_id.to_string(), connection_id.to_string());
}

StoreResult<bool> try_lock_grafana_cloud_provisioning(Tx& tx, const Uuid& tenant_id,
                                                      const Uuid& connection_id) {
  // The key is hashed to the 64-bit number an advisory lock needs, with 9321 as the seed; code
  // that changes either no longer excludes holders of the old lock. Two keys with equal hashes
  // would share one lock, so false can also come from another connection.
  return tx.query_value<bool>("SELECT pg_try_advisory_xact_lock(hashtextextended($1, 9321))",
                              grafana_cloud_provisioning_key(tenant_id, connection_id));
}

StoreResult<std::vector<GrafanaCloudResource>> list_grafana_cloud_resources(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id) {
  return query_rows<GrafanaCloudResource>(tx,
                                          "FROM grafana_cloud_resource "
                                          "WHERE tenant_id = $1 AND connection_id = $2 "
                                          "ORDER BY signal, secret_name, generation",
                                          tenant_id, connection_id);
}

StoreResult<GrafanaCloudResource> ensure_grafana_cloud_resource(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id, std::string_view signal,
    std::int32_t generation, const std::optional<std::string>& secret_name,
    const std::optional<std::string>& owner) {
  // IS NOT DISTINCT FROM lets a null secret name match a null; with = the lookup would miss every
  // management row and go on to insert. The owner is not compared, so an existing row keeps its
  // own.
  auto existing = query_opt_row<GrafanaCloudResource>(
      tx,
      "FROM grafana_cloud_resource "
      "WHERE tenant_id = $1 AND connection_id = $2 "
      "AND secret_name IS NOT DISTINCT FROM $3 AND signal = $4 AND generation = $5",
      tenant_id, connection_id, secret_name, signal, generation);
  if (!existing) return store_fail(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  // The id is needed before the insert because the name is built from it.
  const Uuid id = Uuid::v7();
  // State and current are not listed, so the table's defaults fill them, and RETURNING reads them
  // back with the columns decode_row expects.
  static const std::string insert_sql =
      "INSERT INTO grafana_cloud_resource (tenant_id, connection_id, id, signal, "
      "generation, name, secret_name, owner, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now() + interval '30 days') "
      "RETURNING " +
      select_list<GrafanaCloudResource>();
  auto row = tx.query_one(insert_sql, tenant_id, connection_id, id, signal, generation,
                          "taldrin-" + id.to_string(), secret_name, owner);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<GrafanaCloudResource>(*row);
}

StoreResult<void> update_grafana_cloud_resource(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                                const std::optional<Uuid>& policy_id,
                                                const std::optional<Uuid>& token_id,
                                                const std::optional<Uuid>& value_id,
                                                const std::optional<std::int32_t>& secret_version,
                                                std::string_view state) {
  auto r = tx.execute(
      "UPDATE grafana_cloud_resource SET policy_id = $3, token_id = $4, value_id = $5, "
      "secret_version = $6, state = $7 WHERE tenant_id = $1 AND id = $2",
      tenant_id, id, policy_id, token_id, value_id, secret_version, state);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<void> promote_grafana_cloud_resource(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& connection_id,
                                                 const std::optional<Uuid>& id) {
  // Clearing comes first because the table allows one current row per connection: setting the new
  // flag while the old one stands would be refused.
  auto cleared = tx.execute(
      "UPDATE grafana_cloud_resource SET current = false "
      "WHERE tenant_id = $1 AND connection_id = $2 AND current",
      tenant_id, connection_id);
  if (!cleared) return store_fail(std::move(cleared.error()));
  if (!id) return {};
  // Only a row of this connection: promoting another connection's row would
  // leave this one without a current credential.
  auto set = tx.execute(
      "UPDATE grafana_cloud_resource SET current = true "
      "WHERE tenant_id = $1 AND connection_id = $2 AND id = $3",
      tenant_id, connection_id, *id);
  if (!set) return store_fail(std::move(set.error()));
  return {};
}

StoreResult<std::int64_t> count_agents_using_secret(Tx& tx, const Uuid& tenant_id,
                                                    std::string_view secret_name) {
  // EXISTS counts an agent once however many of its three artifacts name the secret, and a null
  // artifact matches nothing. ANY compares whole strings, not prefixes.
  return tx.query_value<std::int64_t>(
      "SELECT count(*) FROM agent_instance a WHERE a.tenant_id = $1 AND EXISTS ("
      "SELECT 1 FROM artifact ar WHERE ar.tenant_id = a.tenant_id "
      "AND ar.hash IN (a.desired_artifact, a.applied_artifact, a.served_artifact) "
      "AND $2 = ANY(ar.secret_refs))",
      tenant_id, secret_name);
}

}  // namespace td::store
