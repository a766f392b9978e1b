#include "td-store/network_zones.hpp"

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

LabelMap text_members(const boost::json::value& value) {
  LabelMap out;
  if (const auto* object = value.if_object())
    for (const auto& [key, v] : *object)
      if (const auto* text = v.if_string()) out.emplace(std::string(key), std::string(*text));
  return out;
}

}  // namespace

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
  return *n > 0;
}

StoreResult<std::int64_t> reapply_zone_labels(Tx& tx, const Uuid& tenant,
                                              const InetAddress& network) {
  // One address per host: its earliest instance's, then only those inside.
  auto hosts = tx.query(
      "SELECT f.host_id, f.last_source_ip FROM ("
      "SELECT DISTINCT ON (a.host_id) a.host_id, a.last_source_ip FROM agent_instance a "
      "WHERE a.tenant_id = $1 ORDER BY a.host_id, a.created_at, a.id) f "
      "WHERE f.last_source_ip IS NOT NULL AND f.last_source_ip <<= $2::cidr::inet",
      tenant, network);
  if (!hosts) return store_fail(std::move(hosts.error()));
  std::int64_t changed = 0;
  for (const auto& row : *hosts) {
    auto host = row.get<Uuid>(0);
    if (!host) return store_fail(std::move(host.error()));
    auto address = row.get<InetAddress>(1);
    if (!address) return store_fail(std::move(address.error()));
    auto zone = tx.query_opt(
        "SELECT labels FROM network_zone WHERE tenant_id = $1 AND cidr >>= $2::inet "
        "ORDER BY masklen(cidr) DESC LIMIT 1",
        tenant, *address);
    if (!zone) return store_fail(std::move(zone.error()));
    LabelMap labels;
    if (*zone) {
      auto value = (*zone)->get<boost::json::value>(0);
      if (!value) return store_fail(std::move(value.error()));
      labels = text_members(*value);
    }
    auto moved = replace_host_labels(tx, tenant, *host, "zone", labels);
    if (!moved) return store_fail(std::move(moved.error()));
    if (*moved) ++changed;
  }
  return changed;
}

}  // namespace td::store
