/*
 * Stores a tenant's address ranges and carries their labels over to hosts. Listing, finding,
 * inserting and deleting a zone touch only network_zone, so a change reaches the hosts when the
 * caller then runs reapply_zone_labels with the changed network. That function reads the wanted
 * labels in one query, brings host_label in line with a delete and an upsert, and has
 * refresh_host_labels recompute the result.
 */
#include "td-store/network_zones.hpp"

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::vector<NetworkZoneRow>> list_network_zones(Tx& tx, const Uuid& tenant) {
  return query_rows<NetworkZoneRow>(tx, "FROM network_zone WHERE tenant_id = $1 ORDER BY cidr",
                                    tenant);
}

StoreResult<std::optional<NetworkZoneRow>> find_network_zone(Tx& tx, const Uuid& tenant,
                                                             const Uuid& id) {
  return query_opt_row<NetworkZoneRow>(tx, "FROM network_zone WHERE tenant_id = $1 AND id = $2",
                                       tenant, id);
}

StoreResult<NetworkZoneRow> insert_network_zone(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                const InetAddress& cidr, const LabelMap& labels) {
  boost::json::object object;
  // With no labels the object stays empty and is sent as {}, not as null.
  for (const auto& [key, value] : labels) object[key] = value;
  const std::string sql =
      "INSERT INTO network_zone (id, tenant_id, cidr, labels) VALUES ($1, $2, $3::cidr, $4) "
      "RETURNING " +
      select_list<NetworkZoneRow>();
  auto rows = decode_rows<NetworkZoneRow>(
      tx.query(sql, id, tenant, cidr, boost::json::value(std::move(object))));
  if (!rows) return store_fail(std::move(rows.error()));
  if (rows->empty()) return store_fail(StoreError::database("query returned no rows"));
  return std::move(rows->front());
}

StoreResult<bool> delete_network_zone(Tx& tx, const Uuid& tenant, const Uuid& id) {
  auto n = tx.execute("DELETE FROM network_zone WHERE tenant_id = $1 AND id = $2", tenant, id);
  if (!n) return store_fail(std::move(n.error()));
  // An id that is unknown or belongs to another tenant matches nothing and gives false, not an
  // error.
  return *n > 0;
}

StoreResult<std::int64_t> reapply_zone_labels(Tx& tx, const Uuid& tenant,
                                              const InetAddress& network) {
  // One address per host: its earliest instance's, then only those inside;
  // per host the text members of the most specific zone holding it (a host
  // in no zone any more has a row with no key).
  auto rows = tx.query(
      "SELECT i.host_id, e.key, e.v #>> '{}' FROM ("
      " SELECT f.host_id, f.last_source_ip FROM ("
      "  SELECT DISTINCT ON (a.host_id) a.host_id, a.last_source_ip FROM agent_instance a"
      "  WHERE a.tenant_id = $1 ORDER BY a.host_id, a.created_at, a.id) f"
      " WHERE f.last_source_ip IS NOT NULL AND f.last_source_ip <<= $2::cidr::inet) i"
      " LEFT JOIN LATERAL (SELECT z.labels FROM network_zone z"
      "  WHERE z.tenant_id = $1 AND z.cidr >>= i.last_source_ip"
      "  ORDER BY masklen(z.cidr) DESC LIMIT 1) z ON true"
      " LEFT JOIN LATERAL (SELECT m.key, m.value AS v FROM jsonb_each(CASE WHEN"
      "  jsonb_typeof(z.labels) = 'object' THEN z.labels ELSE '{}'::jsonb END) m"
      "  WHERE jsonb_typeof(m.value) = 'string') e ON true"
      " ORDER BY i.host_id",
      tenant, network);
  if (!rows) return store_fail(std::move(rows.error()));
  // `hosts` holds each selected host once. The other three vectors run in parallel, one entry per
  // label, and must stay equally long because they are unnested side by side below.
  std::vector<Uuid> hosts;
  std::vector<Uuid> label_hosts;
  std::vector<std::string> keys, values;
  for (const auto& row : *rows) {
    auto host = row.get<Uuid>(0);
    if (!host) return store_fail(std::move(host.error()));
    auto key = row.get<std::optional<std::string>>(1);
    if (!key) return store_fail(std::move(key.error()));
    auto value = row.get<std::optional<std::string>>(2);
    if (!value) return store_fail(std::move(value.error()));
    // Comparing with the last entry is enough to drop repeats, since the query orders by host_id.
    if (hosts.empty() || hosts.back() != *host) hosts.push_back(*host);
    // A host without zone labels comes as one row of nulls. It stays in `hosts` so that its old
    // zone labels are deleted.
    if (*key && *value) {
      label_hosts.push_back(*host);
      keys.push_back(std::move(**key));
      values.push_back(std::move(**value));
    }
  }
  if (hosts.empty()) return 0;
  // Each host's zone labels become exactly those; a value is rewritten only
  // when it differs.
  auto removed = tx.execute(
      "DELETE FROM host_label hl WHERE hl.tenant_id = $1 AND hl.source = 'zone'::label_source "
      "AND hl.host_id = ANY($2::uuid[]) AND NOT EXISTS (SELECT 1 FROM "
      "unnest($3::uuid[], $4::text[]) AS p(h, k) WHERE p.h = hl.host_id AND p.k = hl.key)",
      tenant, hosts, label_hosts, keys);
  if (!removed) return store_fail(std::move(removed.error()));
  // Without keys the delete has done all the work: its empty unnest spares no zone label of these
  // hosts.
  if (!keys.empty()) {
    auto written = tx.execute(
        "INSERT INTO host_label (tenant_id, host_id, source, key, value) "
        "SELECT $1, p.h, 'zone'::label_source, p.k, p.v "
        "FROM unnest($2::uuid[], $3::text[], $4::text[]) AS p(h, k, v) "
        "ON CONFLICT (host_id, source, key) DO UPDATE SET value = EXCLUDED.value, updated_at = now() "
        "WHERE host_label.value IS DISTINCT FROM EXCLUDED.value",
        tenant, label_hosts, keys, values);
    if (!written) return store_fail(std::move(written.error()));
  }
  // Comes after both writes so that it works on the finished zone rows. The result is the size of
  // its answer, not the number of label rows written.
  auto changed = refresh_host_labels(tx, tenant, hosts);
  if (!changed) return store_fail(std::move(changed.error()));
  return static_cast<std::int64_t>(changed->size());
}

}  // namespace td::store
