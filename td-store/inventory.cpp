/*
 * Stores a tenant's hosts, labels and owners in PostgreSQL, and answers the filtered lists and
 * counts over them. Writes to a host's name, kind, availability, owner or label rows end in
 * refresh_host_labels, which folds those inputs into the host.labels column; the host lists and
 * label counts read that stored result. The order matters: an input is written first and the
 * labels are computed after it, in the same transaction. The page, id and count reads take their
 * WHERE text and bound values from a HostQuery and build their own statement around them.
 */
#include "td-store/inventory.hpp"

#include "td-core/result.hpp"
#include "td-core/unicode.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// Passes a single id, so the returned list holds that id or nothing. True means that the effective
// labels moved, which a write to a label row need not cause: an agent value hidden by a manual
// value of the same key gives false.
StoreResult<bool> refresh_one(Tx& tx, const Uuid& tenant, const Uuid& id) {
  auto changed = refresh_host_labels(tx, tenant, {id});
  if (!changed) return store_fail(std::move(changed.error()));
  return !changed->empty();
}

// Makes two parallel arrays for unnest, which pairs them by position. The upserts rely on the
// map's keys being unique: ON CONFLICT DO UPDATE fails when one statement meets the same row
// twice.
void split_labels(const LabelMap& labels, std::vector<std::string>& keys,
                  std::vector<std::string>& values) {
  keys.reserve(labels.size());
  values.reserve(labels.size());
  for (const auto& [k, v] : labels) {
    keys.push_back(k);
    values.push_back(v);
  }
}

}  // namespace

// set_host_owner ranks the new source with this function and the stored one with a CASE in its SQL
// that repeats the numbers, so a change to one needs the same change in the other.
int owner_precedence(std::string_view source) {
  if (source == "enrollment") return 1;
  if (source == "inventory") return 2;
  return 3;
}

StoreResult<std::optional<HostRecord>> find_host_by_id(Tx& tx, const Uuid& tenant, const Uuid& id) {
  return find_tenant_row<HostRecord>(tx, tenant, id);
}

StoreResult<std::optional<HostRecord>> find_host_by_name(Tx& tx, const Uuid& tenant,
                                                         std::string_view name) {
  return query_opt_row<HostRecord>(
      tx, "FROM host h WHERE h.tenant_id = $1 AND h.name_folded = lower($2)", tenant, name);
}

StoreResult<std::vector<HostRecord>> list_hosts(Tx& tx, const Uuid& tenant) {
  return query_rows<HostRecord>(tx, "FROM host h WHERE h.tenant_id = $1", tenant);
}

// An id the tenant does not have is left out without an error, and a repeated id gives one row.
// Nothing orders the rows, so match them to the ids by HostRecord::id and not by position.
StoreResult<std::vector<HostRecord>> list_hosts_by_ids(Tx& tx, const Uuid& tenant,
                                                       const std::vector<Uuid>& ids) {
  return query_rows<HostRecord>(tx, "FROM host h WHERE h.tenant_id = $1 AND h.id = ANY($2)", tenant,
                                ids);
}

StoreResult<HostRecord> upsert_host(Tx& tx, const Uuid& tenant, std::string_view name,
                                    core::HostKind kind, core::HostAvailability availability,
                                    const std::optional<Uuid>& owner_team) {
  // Every unique index is an arbiter: with the folded name alone as the
  // conflict target, two first upserts of one name racing each other fail on
  // the (tenant_id, name) index instead of one waiting for the other.
  auto created = tx.query_opt(
      "INSERT INTO host (id, tenant_id, name, kind, availability, owner_team_id) "
      "VALUES ($1, $2, $3, $4::host_kind, $5::host_availability, $6) "
      "ON CONFLICT DO NOTHING RETURNING id",
      Uuid::v7(), tenant, name, kind, availability, owner_team);
  if (!created) return store_fail(std::move(created.error()));
  // DO NOTHING returns no row on a conflict, so an empty result means the name is taken, and the
  // folded name finds its holder. With DB-1 stored, an upsert of db-1 inserts nothing and gets the
  // id of DB-1.
  auto id = *created ? (*created)->get<Uuid>(0)
                     : tx.query_value<Uuid>(
                           "SELECT id FROM host WHERE tenant_id = $1 AND name_folded = lower($2)",
                           tenant, name);
  if (!id) return store_fail(std::move(id.error()));
  // Runs before the read below, so that the record returned for a new host already carries
  // host.name and the other derived labels.
  if (auto r = refresh_host_labels(tx, tenant, {*id}); !r) return store_fail(std::move(r.error()));
  auto host = find_host_by_id(tx, tenant, *id);
  if (!host) return store_fail(std::move(host.error()));
  // The id was just inserted or read, so the empty optional that find_host_by_id gives for a
  // missing row becomes an error here.
  if (!*host) return store_fail(StoreError::database("query returned no rows"));
  return std::move(**host);
}

// The name is an input of the labels (host.name), hence the refresh. An id without a host updates
// no row and still succeeds.
StoreResult<void> rename_host(Tx& tx, const Uuid& tenant, const Uuid& id, std::string_view name) {
  auto n =
      tx.execute("UPDATE host SET name = $3, updated_at = now() WHERE tenant_id = $1 AND id = $2",
                 tenant, id, name);
  if (!n) return store_fail(std::move(n.error()));
  if (auto r = refresh_one(tx, tenant, id); !r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<void> respell_host_name(Tx& tx, const Uuid& tenant, const Uuid& id,
                                    std::string_view name) {
  std::string_view trimmed = core::trim_white_space(name);
  // Folding both sides limits the update to letter case, and name <> $3 leaves an identical
  // spelling and its updated_at alone. With Web01 stored, web01 is written, while web02 and Web01
  // match no row.
  auto n = tx.execute(
      "UPDATE host SET name = $3, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND lower(name) = lower($3) AND name <> $3",
      tenant, id, trimmed);
  if (!n) return store_fail(std::move(n.error()));
  if (*n > 0) {
    if (auto r = refresh_one(tx, tenant, id); !r) return store_fail(std::move(r.error()));
  }
  return {};
}

// An absent kind or availability is bound as NULL, and COALESCE then keeps the stored value. The
// host's updated_at moves even when nothing else changes.
StoreResult<void> update_host(Tx& tx, const Uuid& tenant, const Uuid& id,
                              const std::optional<core::HostKind>& kind,
                              const std::optional<core::HostAvailability>& availability,
                              OwnerChange owner) {
  std::optional<Uuid> team;
  // The team stays empty for both keep and clear, so $5 tells them apart: keep binds false and
  // NULL, clear true and NULL, set true and the team id. A set stores the source admin, which
  // ranks 3 and so holds against later enrollment and inventory changes in set_host_owner.
  if (owner.kind == OwnerChange::Kind::set) team = owner.team;
  auto n = tx.execute(
      "UPDATE host SET kind = COALESCE($3::host_kind, kind), "
      "availability = COALESCE($4::host_availability, availability), "
      "owner_team_id = CASE WHEN $5 THEN $6 ELSE owner_team_id END, "
      "owner_source = CASE WHEN $5 THEN (CASE WHEN $6::uuid IS NULL THEN NULL ELSE 'admin' END) "
      "ELSE owner_source END, "
      "updated_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant, id, kind, availability, owner.kind != OwnerChange::Kind::keep, team);
  if (!n) return store_fail(std::move(n.error()));
  if (auto r = refresh_one(tx, tenant, id); !r) return store_fail(std::move(r.error()));
  return {};
}

// The rules sit in the WHERE clause of one UPDATE, so check and write stay together. An owner is
// replaced when its rank is at most the new source's: inventory (2) replaces an enrollment owner
// (1), while enrollment against an inventory owner tests 2 <= 1 and changes nothing. An owner
// without a source, as upsert_host leaves it, ranks 3, because a CASE on NULL falls to ELSE.
StoreResult<bool> set_host_owner(Tx& tx, const Uuid& tenant, const Uuid& id,
                                 const std::optional<Uuid>& team, std::string_view source) {
  std::optional<std::string> new_source;
  // A clear stores NULL as the source too. The caller's source is still bound as $6, since a clear
  // must match the stored one.
  if (team) new_source = std::string(source);
  auto n = tx.execute(
      "UPDATE host SET owner_team_id = $3, owner_source = $4, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND owner_team_id IS DISTINCT FROM $3 "
      "AND (owner_team_id IS NULL OR (CASE owner_source WHEN 'enrollment' THEN 1 "
      "WHEN 'inventory' THEN 2 ELSE 3 END) <= $5) "
      "AND ($3::uuid IS NOT NULL OR owner_source = $6)",
      tenant, id, team, new_source, static_cast<std::int32_t>(owner_precedence(source)), source);
  if (!n) return store_fail(std::move(n.error()));
  // No row matches for an unknown host, a higher-ranked owner, a clear by another source, or a
  // team that already owns the host. In the last case the stored source stays, even if a higher
  // one names the same team.
  if (*n != 1) return false;
  if (auto r = refresh_one(tx, tenant, id); !r) return store_fail(std::move(r.error()));
  return true;
}

StoreResult<bool> delete_host(Tx& tx, const Uuid& tenant, const Uuid& id) {
  auto n = tx.execute("DELETE FROM host WHERE tenant_id = $1 AND id = $2", tenant, id);
  if (!n) return store_fail(std::move(n.error()));
  // No refresh follows, since the effective labels are a column of the deleted row.
  return *n == 1;
}

StoreResult<bool> replace_host_labels(Tx& tx, const Uuid& tenant, const Uuid& id,
                                      std::string_view source, const LabelMap& labels) {
  std::vector<std::string> keys, values;
  split_labels(labels, keys, values);
  // Deletes only the keys missing from the new map, so an unchanged label keeps its row and its
  // updated_at. With an empty map, NOT (key = ANY of nothing) holds for each row, which removes
  // all labels of this source.
  auto removed = tx.execute(
      "DELETE FROM host_label WHERE tenant_id = $1 AND host_id = $2 AND source = $3::label_source "
      "AND NOT (key = ANY($4::text[]))",
      tenant, id, source, keys);
  if (!removed) return store_fail(std::move(removed.error()));
  if (!keys.empty()) {
    auto written = tx.execute(
        "INSERT INTO host_label (tenant_id, host_id, source, key, value) "
        "SELECT $1, $2, $3::label_source, p.k, p.v FROM unnest($4::text[], $5::text[]) AS p(k, v) "
        "ON CONFLICT (host_id, source, key) DO UPDATE SET value = EXCLUDED.value, updated_at = now() "
        "WHERE host_label.value IS DISTINCT FROM EXCLUDED.value",
        tenant, id, source, keys, values);
    if (!written) return store_fail(std::move(written.error()));
  }
  return refresh_one(tx, tenant, id);
}

StoreResult<bool> patch_host_labels(Tx& tx, const Uuid& tenant, const Uuid& id,
                                    std::string_view source, const LabelMap& set,
                                    const std::vector<std::string>& remove) {
  // Other sources' rows stay, so a removed key can still show in the effective labels with another
  // source's value.
  if (!remove.empty()) {
    auto removed = tx.execute(
        "DELETE FROM host_label WHERE tenant_id = $1 AND host_id = $2 AND source = $3::label_source "
        "AND key = ANY($4::text[])",
        tenant, id, source, remove);
    if (!removed) return store_fail(std::move(removed.error()));
  }
  if (!set.empty()) {
    std::vector<std::string> keys, values;
    split_labels(set, keys, values);
    // Unlike replace_host_labels, this rewrites a row whose value is already the same, so that
    // label's updated_at moves.
    auto written = tx.execute(
        "INSERT INTO host_label (tenant_id, host_id, source, key, value) "
        "SELECT $1, $2, $3::label_source, p.k, p.v FROM unnest($4::text[], $5::text[]) AS p(k, v) "
        "ON CONFLICT (host_id, source, key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
        tenant, id, source, keys, values);
    if (!written) return store_fail(std::move(written.error()));
  }
  return refresh_one(tx, tenant, id);
}

// Lock and computation must stay separate statements. Locking in id order keeps two callers with
// overlapping lists from waiting for each other in a circle. In the computation the right side of
// || wins, so derived keys hide stored ones: a manual label owner=x on a host whose team has the
// slug ops yields owner=ops.
StoreResult<std::vector<Uuid>> refresh_host_labels(Tx& tx, const Uuid& tenant,
                                                   const std::vector<Uuid>& ids) {
  // Writers of one host's labels take turns here, and the computation below
  // starts only once the lock is held, so it sees the rows of a writer that
  // went before (a statement that waited for the row would still compute
  // from its older snapshot and drop that writer's labels). NO KEY: agents
  // referring to the host are not held up.
  if (auto locked = tx.query("SELECT id FROM host WHERE tenant_id = $1 AND id = ANY($2) "
                             "ORDER BY id FOR NO KEY UPDATE",
                             tenant, ids);
      !locked)
    return store_fail(std::move(locked.error()));
  // Per key the label of the highest source (the enum's declared order is
  // ascending precedence), then the built-in keys, then the owner's slug.
  auto rows = tx.query(
      "WITH effective AS ("
      " SELECT h.id, COALESCE((SELECT jsonb_object_agg(l.key, l.value) FROM ("
      "   SELECT DISTINCT ON (hl.key) hl.key, hl.value FROM host_label hl"
      "   WHERE hl.tenant_id = h.tenant_id AND hl.host_id = h.id"
      "   ORDER BY hl.key, hl.source DESC) l), '{}'::jsonb)"
      " || jsonb_build_object('host.name', h.name, 'host.kind', h.kind::text,"
      "    'host.availability', h.availability::text)"
      " || COALESCE((SELECT jsonb_build_object('owner', t.slug) FROM team t"
      "    WHERE t.tenant_id = h.tenant_id AND t.id = h.owner_team_id), '{}'::jsonb) AS labels"
      " FROM host h WHERE h.tenant_id = $1 AND h.id = ANY($2))"
      " UPDATE host h SET labels = e.labels, updated_at = now() FROM effective e"
      " WHERE h.tenant_id = $1 AND h.id = e.id AND h.labels IS DISTINCT FROM e.labels"
      " RETURNING h.id",
      tenant, ids);
  // RETURNING covers only rows that passed IS DISTINCT FROM, so hosts whose labels came out equal
  // are not in the list.
  return decode_column<Uuid>(rows);
}

// ------------------------------------------------------------------ host page

const std::array<SortField, 4> host_sort_fields = {
    SortField("name", "h.name"),
    SortField("kind", "h.kind::text"),
    // The owner's slug and the newest agent's last_seen_at come from joins
    // that the page statement adds for these sorts (one aggregate over the
    // tenant's agents rather than a subselect per host).
    SortField("owner", "ho.slug"),
    SortField("last_seen_at", "hs.last_seen_at", timestamptz_sort_value),
};

namespace {

// The FROM clause of a page in `sort`'s order.
std::string host_page_from(const PageSort& sort) {
  std::string from = "host h";
  // The field is recognised by its address, so sort must point into host_sort_fields itself, and
  // entries 2 and 3 must stay owner and last_seen_at. LEFT JOIN keeps hosts without an owner team,
  // with a NULL sort value.
  if (sort.field == &host_sort_fields[2])
    from += " LEFT JOIN team ho ON ho.tenant_id = h.tenant_id AND ho.id = h.owner_team_id";
  // The grouping leaves one row per host, so the join cannot repeat a host on the page.
  if (sort.field == &host_sort_fields[3])
    from +=
        " LEFT JOIN (SELECT x.tenant_id, x.host_id, max(x.last_seen_at) AS last_seen_at"
        " FROM agent_instance x GROUP BY x.tenant_id, x.host_id) hs"
        " ON hs.tenant_id = h.tenant_id AND hs.host_id = h.id";
  return from;
}

}  // namespace

td::Result<PageSort, std::string> resolve_host_sort_column(std::optional<std::string_view> text) {
  return resolve_page_sort(text, host_sort_fields, "h.id");
}

StoreResult<std::vector<HostPageRow>> list_host_page(Tx& tx, const HostQuery& query,
                                                     const PageSort& sort, std::int64_t limit) {
  // A copy, because binding the limit adds a value and the caller's query must stay as it is.
  QueryParts parts = query.parts();
  // Appended after the query's own values, so placeholders already written into its conditions
  // keep their numbers: with two values bound, the limit becomes $3.
  std::string limit_ph = push_query_arg(parts, limit);
  // A continued query must have been continued with this same sort; otherwise its keyset condition
  // and this ORDER BY disagree, and pages skip or repeat rows.
  std::string sql = "SELECT " + select_list<HostPageRow>() + ", " + page_sort_key_column(sort) +
                    " FROM " + host_page_from(sort) + " WHERE " + join_where_conditions(parts) +
                    " ORDER BY " + page_order_by_clause(sort) + " LIMIT " + limit_ph;
  return decode_rows<HostPageRow>(tx.run(sql, parts.args));
}

StoreResult<std::vector<Uuid>> list_host_ids(Tx& tx, const HostQuery& query) {
  const QueryParts& parts = query.parts();
  return decode_column<Uuid>(
      tx.run("SELECT h.id FROM host h WHERE " + join_where_conditions(parts), parts.args));
}

StoreResult<std::int64_t> count_host_page(Tx& tx, const HostQuery& query) {
  const QueryParts& parts = query.parts();
  auto rows =
      tx.run("SELECT count(*) FROM host h WHERE " + join_where_conditions(parts), parts.args);
  if (!rows) return store_fail(std::move(rows.error()));
  // An aggregate without GROUP BY yields one row even when no host matches, so an empty result is
  // an error and not a zero.
  if (rows->empty()) return store_fail(StoreError::database("query returned no rows"));
  return (*rows)[0].get<std::int64_t>(0);
}

// ------------------------------------------------------------------ label views

StoreResult<std::vector<HostLabelRow>> list_host_label_sources(Tx& tx, const Uuid& tenant,
                                                               const Uuid& host) {
  // The same order as in refresh_host_labels, so the first row of a key is the one that takes
  // effect, unless a derived label hides it.
  return query_rows<HostLabelRow>(tx,
                                  "FROM host_label WHERE tenant_id = $1 AND host_id = $2 "
                                  "ORDER BY host_label.key, host_label.source DESC",
                                  tenant, host);
}

namespace {

// Reads by position: both statements below must select the text first and the count second.
StoreResult<std::vector<LabelCount>> decode_counts(const StoreResult<Rows>& rows) {
  return decode_rows<LabelCount>(rows, [](const Row& row) -> StoreResult<LabelCount> {
    auto text = row.get<std::string>(0);
    if (!text) return store_fail(std::move(text.error()));
    auto hosts = row.get<std::int64_t>(1);
    if (!hosts) return store_fail(std::move(hosts.error()));
    return LabelCount{std::move(*text), *hosts};
  });
}

}  // namespace

StoreResult<std::vector<LabelCount>> count_label_keys(Tx& tx, const HostQuery& query) {
  QueryParts parts = query.parts();
  std::string limit = push_query_arg(parts, LABEL_COUNT_LIMIT);
  // jsonb_object_keys raises an error for a value that is not an object, so such labels are read
  // as an empty object. A key comes once per host, which makes count(*) a number of hosts.
  return decode_counts(
      tx.run("SELECT k, count(*) FROM host h, jsonb_object_keys(CASE WHEN "
             "jsonb_typeof(h.labels) = 'object' THEN h.labels ELSE '{}' END) k "
             "WHERE " +
                 join_where_conditions(parts) + " GROUP BY k ORDER BY k LIMIT " + limit,
             parts.args));
}

StoreResult<std::vector<LabelCount>> count_label_values(Tx& tx, const HostQuery& query,
                                                        std::string_view key) {
  QueryParts parts = query.parts();
  std::string k = push_query_arg(parts, std::string(key));
  std::string limit = push_query_arg(parts, LABEL_COUNT_LIMIT);
  // The key is bound once and its placeholder used twice. The ? test drops hosts without the key,
  // which ->> would otherwise gather into a group of their own with a NULL value.
  return decode_counts(tx.run("SELECT h.labels ->> " + k + "::text, count(*) FROM host h WHERE " +
                                  join_where_conditions(parts) + " AND h.labels ? " + k +
                                  "::text GROUP BY 1 ORDER BY 1 LIMIT " + limit,
                              parts.args));
}

}  // namespace td::store
