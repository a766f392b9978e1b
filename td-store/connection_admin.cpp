/*
 * Adds connections, moves label keys between them and reads pages of runs and an inventory's
 * coverage, each function being one SQL statement on the caller's transaction. A change of label
 * keys takes three calls in order: ask whether another connection owns a wanted key, release the
 * keys no longer wanted, then claim the new list. The claim passes over a taken key without
 * reporting it, so the question has to come first for the caller to notice. Query and decoding
 * errors come back in the StoreResult.
 */
#include "td-store/connection_admin.hpp"

#include <string_view>
#include <utility>

#include "td-store/json_text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<ConnectionRecord> insert_connection(Tx& tx, const Uuid& tenant_id,
                                                const NewConnection& c) {
  // Built once, at the first call. The RETURNING columns come from the same row shape that
  // decode_row reads. The cast is to json, not jsonb, because json keeps the text as given, member
  // order included.
  static const std::string q =
      "INSERT INTO connection (id, tenant_id, name, kind, config, credential_id, limits, "
      "created_by)\n"
      "         VALUES ($1, $2, $3, $4::connection_kind, $5::json, $6, $7, $8) RETURNING " +
      select_list<ConnectionRecord>();
  auto row = tx.query_one(q, c.id, tenant_id, c.name, std::string(core::enum_text(c.kind)),
                          json_column_text(c.config), c.credential_id, c.limits, c.created_by);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<ConnectionRecord>(*row);
}

StoreResult<std::optional<std::string>> find_label_key_owned_elsewhere(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id, std::span<const std::string> keys) {
  const std::vector<std::string> list(keys.begin(), keys.end());
  // Sorting before LIMIT 1 makes the answer repeatable: with b and c owned elsewhere, asking for
  // a, c, b gives b. An empty list matches no row.
  auto row = tx.query_opt(
      "SELECT key FROM connection_label_key WHERE tenant_id = $1 AND key = ANY($3) "
      "AND connection_id <> $2 ORDER BY key LIMIT 1",
      tenant_id, connection_id, list);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto key = (*row)->get<std::string>(0);
  if (!key) return store_fail(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

StoreResult<std::vector<std::string>> release_label_keys_except(Tx& tx, const Uuid& tenant_id,
                                                                const Uuid& connection_id,
                                                                std::span<const std::string> keys) {
  const std::vector<std::string> list(keys.begin(), keys.end());
  // With an empty list the NOT condition holds for each row, so the connection loses all its keys.
  // RETURNING promises no order.
  return decode_column<std::string>(
      tx.query("DELETE FROM connection_label_key WHERE tenant_id = $1 AND connection_id = $2 "
               "AND NOT (key = ANY($3)) RETURNING key",
               tenant_id, connection_id, list));
}

StoreResult<void> claim_label_keys(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                   std::span<const std::string> keys) {
  const std::vector<std::string> list(keys.begin(), keys.end());
  // A conflict may be with this connection's own row or another's, and the count is dropped, so
  // success does not prove that each key is now owned.
  return discard_count(
      tx.execute("INSERT INTO connection_label_key (tenant_id, key, connection_id) "
                 "SELECT $1, k, $2 FROM UNNEST($3::text[]) k ON CONFLICT DO NOTHING",
                 tenant_id, connection_id, list));
}

StoreResult<std::vector<ConnectionRunRecord>> list_connection_runs_before(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id, const std::optional<Uuid>& before,
    std::int64_t limit) {
  // The cursor itself is left out. With runs 1 to 4 and a limit of 3, the first page is 4, 3, 2
  // and the page before 2 is 1.
  return query_rows<ConnectionRunRecord>(
      tx,
      "FROM connection_run WHERE tenant_id = $1 AND connection_id = $2 "
      "AND ($3::uuid IS NULL OR id < $3) ORDER BY id DESC LIMIT $4",
      tenant_id, connection_id, before, limit);
}

StoreResult<std::vector<InventoryCoverageRow>> list_inventory_coverage(Tx& tx,
                                                                       const Uuid& tenant_id,
                                                                       const Uuid& connection_id) {
  // The left join keeps records without a host. For those the subqueries compare with NULL and
  // match nothing, giving a count of 0 and no last report.
  auto rows = tx.query(
      "SELECT r.key, r.name, r.labels, r.owner, r.host_id, h.name,\n"
      "                (SELECT count(*) FROM agent_instance a WHERE a.tenant_id = r.tenant_id "
      "AND a.host_id = r.host_id),\n"
      "                (SELECT max(a.last_seen_at) FROM agent_instance a WHERE a.tenant_id = "
      "r.tenant_id AND a.host_id = r.host_id)\n"
      "           FROM connection_record r LEFT JOIN host h ON h.tenant_id = r.tenant_id AND "
      "h.id = r.host_id\n"
      "          WHERE r.tenant_id = $1 AND r.connection_id = $2 ORDER BY r.key",
      tenant_id, connection_id);
  // Columns are read by position, so the SELECT list and these indexes must change together.
  return decode_rows<InventoryCoverageRow>(
      rows, [](const Row& row) -> StoreResult<InventoryCoverageRow> {
        InventoryCoverageRow out;
        auto key = row.get<std::string>(0);
        if (!key) return store_fail(std::move(key.error()));
        out.key = std::move(*key);
        auto name = row.get<std::optional<std::string>>(1);
        if (!name) return store_fail(std::move(name.error()));
        out.name = std::move(*name);
        auto labels = row.get<boost::json::value>(2);
        if (!labels) return store_fail(std::move(labels.error()));
        out.labels = std::move(*labels);
        auto owner = row.get<std::optional<std::string>>(3);
        if (!owner) return store_fail(std::move(owner.error()));
        out.owner = std::move(*owner);
        auto host_id = row.get<std::optional<Uuid>>(4);
        if (!host_id) return store_fail(std::move(host_id.error()));
        out.host_id = *host_id;
        auto host_name = row.get<std::optional<std::string>>(5);
        if (!host_name) return store_fail(std::move(host_name.error()));
        out.host_name = std::move(*host_name);
        auto agents = row.get<std::int64_t>(6);
        if (!agents) return store_fail(std::move(agents.error()));
        out.agents = *agents;
        auto seen = row.get<std::optional<Timestamp>>(7);
        if (!seen) return store_fail(std::move(seen.error()));
        out.last_seen_at = *seen;
        return out;
      });
}

}  // namespace td::store
