/*
 * Runs the SQL for catalog bundles, their plugin schema rows, agent counts per version and the
 * blob-delete queue. Each function works inside the caller's transaction and never commits, so
 * several calls can succeed or vanish together. An import calls upsert_catalog_bundle first and
 * hands the id of the returned row to replace_plugin_schemas. A sweep claims keys and deletes them
 * from the queue before the same transaction ends. Whole records are read through their RowShape;
 * pairs, counts and single columns are decoded by hand.
 */
#include "td-store/catalog.hpp"

#include <fmt/format.h>

#include "td-store/json_text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// The condition is pasted into the SQL as it stands, so it must be fixed text, with values passed
// only through args as $1, $2 and so on. It should match at most one row, since the result holds a
// single optional record.
template <class... A>
StoreResult<std::optional<CatalogBundleRecord>> select_bundle(Tx& tx, std::string_view where,
                                                              const A&... args) {
  return query_opt_row<CatalogBundleRecord>(tx, fmt::format("FROM catalog_bundle WHERE {}", where),
                                            args...);
}

}  // namespace

// --- bundles ----------------------------------------------------------------------

StoreResult<std::vector<CatalogBundleRecord>> list_catalog_bundles(Tx& tx) {
  // By the kinds' declared order (the enumeration's, not the text's), then
  // the version's text.
  return query_rows<CatalogBundleRecord>(
      tx, "FROM catalog_bundle ORDER BY catalog_bundle.agent_kind, version COLLATE \"C\"");
}

StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle(Tx& tx,
                                                                      const Uuid& bundle_id) {
  return select_bundle(tx, "id = $1", bundle_id);
}

StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle_by_version(
    Tx& tx, core::AgentKind agent_kind, std::string_view version) {
  // The cast turns the parameter into the database enumeration so that it compares with the
  // column. Kind and version together are the upsert's conflict key, so no second row can match.
  return select_bundle(tx, "agent_kind = $1::agent_kind AND version = $2", agent_kind, version);
}

StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle_by_hash(Tx& tx,
                                                                              const Bytes& hash) {
  return select_bundle(tx, "bundle_hash = $1", hash);
}

// Returns the summary columns only, leaving the manifest out of the read. The query has no ORDER
// BY, so callers can't rely on the order.
StoreResult<std::vector<CatalogBundleSummary>> select_catalog_bundle_by_agent_kind(
    Tx& tx, core::AgentKind agent_kind) {
  return query_rows<CatalogBundleSummary>(
      tx, "FROM catalog_bundle WHERE agent_kind = $1::agent_kind", agent_kind);
}

StoreResult<std::optional<std::pair<Bytes, boost::json::value>>> select_catalog_bundle_by_id(
    Tx& tx, const Uuid& bundle_id) {
  using P = std::pair<Bytes, boost::json::value>;
  return decode_opt_row<P>(
      tx.query_opt("SELECT bundle_hash, contents FROM catalog_bundle WHERE id = $1", bundle_id),
      [](const Row& row) -> StoreResult<P> {
        // Column errors are gathered by the reader, so the pair means nothing until status() has
        // been checked.
        RowReader r(row);
        P p{r.get<Bytes>("bundle_hash"), r.get<boost::json::value>("contents")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

// The hashes come in no fixed order; sort them before comparing lists.
StoreResult<std::vector<Bytes>> list_catalog_bundle_hashes(Tx& tx) {
  return decode_rows<Bytes>(tx.query("SELECT bundle_hash FROM catalog_bundle"),
                            [](const Row& row) { return row.get<Bytes>(0); });
}

// A conflict on kind and version updates the row but leaves id out of the SET list, so a second
// import of telegraf 1.40 keeps the first id and drops b.id. The conflict clause covers that key
// alone: a hash already stored under another version still fails with a constraint error.
StoreResult<CatalogBundleRecord> upsert_catalog_bundle(Tx& tx, const CatalogBundleUpsert& b) {
  // Built once, on the first call. RETURNING takes its columns from the same row shape that
  // decode_row reads, so a column added to the shape is picked up here, but the insert and update
  // lists must be extended by hand.
  static const std::string sql =
      "INSERT INTO catalog_bundle (id, agent_kind, version, source_version, "
      "catalog_revision, bundle_hash, contents, imported_by) "
      "VALUES ($1, $2::agent_kind, $3, $4, $5, $6, $7::json, $8) "
      "ON CONFLICT (agent_kind, version) DO UPDATE SET "
      "source_version = excluded.source_version, "
      "catalog_revision = excluded.catalog_revision, "
      "bundle_hash = excluded.bundle_hash, contents = excluded.contents, "
      "imported_by = excluded.imported_by, imported_at = now() "
      "RETURNING " +
      select_list<CatalogBundleRecord>();
  // The arguments follow $1 to $8 in order. The manifest goes as text cast to json, which keeps
  // the text as sent, where jsonb would reorder its keys.
  auto row = tx.query_one(sql, b.id, b.agent_kind, b.version, b.source_version, b.catalog_revision,
                          b.bundle_hash, json_column_text(b.contents), b.imported_by);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<CatalogBundleRecord>(*row);
}

// --- plugin rows ------------------------------------------------------------------

StoreResult<void> replace_plugin_schemas(Tx& tx, const Uuid& bundle_id,
                                         const std::vector<PluginSchemaCreate>& plugins) {
  // Clearing first removes plugins that the new list no longer has and frees their keys for the
  // inserts below. An empty list therefore leaves the bundle with no plugin rows.
  if (auto r = tx.execute("DELETE FROM plugin_schema WHERE bundle_id = $1", bundle_id); !r)
    return store_fail(std::move(r.error()));
  for (const auto& p : plugins) {
    // The first failure stops the loop with the old rows already deleted in this transaction, so
    // the caller must roll back rather than commit. A section and plugin given twice in the list
    // fails here on the primary key.
    if (auto r = tx.execute(
            "INSERT INTO plugin_schema (bundle_id, section, plugin, schema, ui_schema, category, "
            "popular, sample, docs_md) VALUES ($1, $2, $3, $4::json, $5::json, $6, $7, $8, $9)",
            bundle_id, p.section, p.plugin, json_column_text(p.schema),
            json_column_text(p.ui_schema), p.category, p.popular, p.sample, p.docs_md);
        !r)
      return store_fail(std::move(r.error()));
  }
  return {};
}

// The sort uses the columns' own collation, not the "C" one that list_catalog_bundles asks for.
StoreResult<std::vector<PluginSchemaRecord>> list_plugin_schemas(Tx& tx, const Uuid& bundle_id) {
  return query_rows<PluginSchemaRecord>(
      tx, "FROM plugin_schema WHERE bundle_id = $1 ORDER BY section, plugin", bundle_id);
}

StoreResult<std::optional<PluginSchemaRecord>> select_plugin_schema(Tx& tx, const Uuid& bundle_id,
                                                                    std::string_view section,
                                                                    std::string_view plugin) {
  return query_opt_row<PluginSchemaRecord>(
      tx, "FROM plugin_schema WHERE bundle_id = $1 AND section = $2 AND plugin = $3", bundle_id,
      section, plugin);
}

// Reads just the section, plugin and schema, without the documentation and samples, and in no
// fixed order.
StoreResult<std::vector<PluginSchemaForValidation>> list_plugin_schemas_for_validation(
    Tx& tx, const Uuid& bundle_id) {
  return query_rows<PluginSchemaForValidation>(tx, "FROM plugin_schema WHERE bundle_id = $1",
                                               bundle_id);
}

// Groups the plugin rows alone, without joining the bundles, so a caller must take a missing id as
// zero.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> count_plugin_schemas(Tx& tx) {
  using P = std::pair<Uuid, std::int64_t>;
  return decode_rows<P>(
      tx.query("SELECT bundle_id, count(*) AS n FROM plugin_schema GROUP BY bundle_id"),
      [](const Row& row) -> StoreResult<P> {
        RowReader r(row);
        P p{r.get<Uuid>("bundle_id"), r.get<std::int64_t>("n")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

// GROUP BY 1, 2 means the first two selected columns, the kind's text and the version. Three
// agents on telegraf 1.40 and one on 1.41 give two rows, with counts 3 and 1. Dropping null
// versions lets the column be read as a plain string.
StoreResult<std::vector<AgentVersionCount>> count_agents_by_version(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<AgentVersionCount>(
      tx.query("SELECT kind::text AS kind, version, count(*) AS n FROM agent_instance "
               "WHERE tenant_id = $1 AND version IS NOT NULL GROUP BY 1, 2",
               tenant_id),
      [](const Row& row) -> StoreResult<AgentVersionCount> {
        RowReader r(row);
        AgentVersionCount c{r.get<std::string>("kind"), r.get<std::string>("version"),
                            r.get<std::int64_t>("n")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return c;
      });
}

// --- blob-delete queue ------------------------------------------------------------

StoreResult<std::int64_t> insert_blob_delete(Tx& tx, std::string_view key) {
  // A key queued again keeps its row and its enqueued_at, so it doesn't lose its place in the
  // queue.
  return tx.execute("INSERT INTO blob_delete (key) VALUES ($1) ON CONFLICT DO NOTHING", key);
}

StoreResult<std::vector<std::string>> claim_blob_deletes(Tx& tx, std::int64_t limit) {
  // The row locks last until the transaction ends, so the claimed keys must be removed with
  // delete_blob_delete in this same transaction; a rollback puts them back for the next claim.
  // Locked rows don't count towards the limit: with six keys queued and three held elsewhere, a
  // limit of 10 returns the other three. The key settles ties in enqueued_at.
  return decode_rows<std::string>(
      tx.query("SELECT key FROM blob_delete ORDER BY enqueued_at, key LIMIT $1 "
               "FOR UPDATE SKIP LOCKED",
               limit),
      [](const Row& row) { return row.get<std::string>(0); });
}

// Matches the exact key, so a queued prefix removes only its own row and not the keys beneath it.
// Returns 0 when the key isn't queued.
StoreResult<std::int64_t> delete_blob_delete(Tx& tx, std::string_view key) {
  return tx.execute("DELETE FROM blob_delete WHERE key = $1", key);
}

}  // namespace td::store
