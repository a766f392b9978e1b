#pragma once
// Installation-wide catalog bundles (per agent kind and version track)
// with their plugin schema rows, and the queue of blob-store objects the
// blob sweeper deletes. These tables have no tenant column: every tenant
// and the platform see the same rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/agent_kind.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct CatalogBundleRecord {
  Uuid id;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string version;
  std::optional<std::string> source_version;
  std::int32_t catalog_revision = 1;
  Bytes bundle_hash;
  boost::json::value contents;  // the bundle's manifest
  std::optional<Uuid> imported_by;
  Timestamp imported_at{};
};

template <>
struct RowShape<CatalogBundleRecord> {
  using T = CatalogBundleRecord;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("agent_kind", &T::agent_kind).text(), col("version", &T::version),
      col("source_version", &T::source_version), col("catalog_revision", &T::catalog_revision),
      col("bundle_hash", &T::bundle_hash), col("contents", &T::contents),
      col("imported_by", &T::imported_by), col("imported_at", &T::imported_at));
};

struct CatalogBundleUpsert {
  Uuid id;  // used only when the kind and version are new
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string version;
  std::optional<std::string> source_version;
  std::int32_t catalog_revision = 1;
  Bytes bundle_hash;
  boost::json::value contents;
  std::optional<Uuid> imported_by;
};

struct PluginSchemaRecord {
  std::string section;
  std::string plugin;
  boost::json::value schema;
  std::optional<boost::json::value> ui_schema;
  std::optional<std::string> category;
  bool popular = false;
  std::optional<std::string> sample;
  std::optional<std::string> docs_md;
};

using PluginSchemaCreate = PluginSchemaRecord;

template <>
struct RowShape<PluginSchemaRecord> {
  using T = PluginSchemaRecord;
  static constexpr auto columns = row_columns<T>(
      col("section", &T::section), col("plugin", &T::plugin), col("schema", &T::schema),
      col("ui_schema", &T::ui_schema), col("category", &T::category), col("popular", &T::popular),
      col("sample", &T::sample), col("docs_md", &T::docs_md));
};

struct CatalogBundleSummary {
  Uuid id;
  std::string version;
  Bytes bundle_hash;
};

template <>
struct RowShape<CatalogBundleSummary> {
  using T = CatalogBundleSummary;
  static constexpr auto columns = row_columns<T>(col("id", &T::id), col("version", &T::version),
                                                 col("bundle_hash", &T::bundle_hash));
};

struct PluginSchemaForValidation {
  std::string section;
  std::string plugin;
  boost::json::value schema;
};

template <>
struct RowShape<PluginSchemaForValidation> {
  using T = PluginSchemaForValidation;
  static constexpr auto columns = row_columns<T>(
      col("section", &T::section), col("plugin", &T::plugin), col("schema", &T::schema));
};

// --- bundles ----------------------------------------------------------------------

// In the agent kinds' own order, then by the version as text (1.10 before
// 1.9).
StoreResult<std::vector<CatalogBundleRecord>> list_catalog_bundles(Tx& tx);
StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle(Tx& tx,
                                                                      const Uuid& bundle_id);
StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle_by_version(
    Tx& tx, core::AgentKind agent_kind, std::string_view version);
StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle_by_hash(Tx& tx,
                                                                              const Bytes& hash);
StoreResult<std::vector<CatalogBundleSummary>> select_catalog_bundle_by_agent_kind(
    Tx& tx, core::AgentKind agent_kind);
// (bundle hash, manifest)
StoreResult<std::optional<std::pair<Bytes, boost::json::value>>> select_catalog_bundle_by_id(
    Tx& tx, const Uuid& bundle_id);
StoreResult<std::vector<Bytes>> list_catalog_bundle_hashes(Tx& tx);
// Inserts, or replaces the bundle of the same kind and version in place
// (keeping its id); returns the stored row, whose id the caller must use.
StoreResult<CatalogBundleRecord> upsert_catalog_bundle(Tx& tx, const CatalogBundleUpsert& bundle);

// --- plugin rows ------------------------------------------------------------------

StoreResult<void> replace_plugin_schemas(Tx& tx, const Uuid& bundle_id,
                                         const std::vector<PluginSchemaCreate>& plugins);
// By section, then plugin.
StoreResult<std::vector<PluginSchemaRecord>> list_plugin_schemas(Tx& tx, const Uuid& bundle_id);
StoreResult<std::optional<PluginSchemaRecord>> select_plugin_schema(Tx& tx, const Uuid& bundle_id,
                                                                    std::string_view section,
                                                                    std::string_view plugin);
StoreResult<std::vector<PluginSchemaForValidation>> list_plugin_schemas_for_validation(
    Tx& tx, const Uuid& bundle_id);
// (bundle id, number of plugin rows) of the bundles that have any.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> count_plugin_schemas(Tx& tx);

// --- agents on the catalog's versions --------------------------------------------

struct AgentVersionCount {
  std::string kind;  // the agent kind's text
  std::string version;
  std::int64_t count = 0;
};

// The tenant's agent instances that report a version, counted per kind and
// version text, whatever their health, approval or quarantine.
StoreResult<std::vector<AgentVersionCount>> count_agents_by_version(Tx& tx, const Uuid& tenant_id);

// --- blob-delete queue ------------------------------------------------------------

// Queues a key (an object key, or a prefix ending in "/"); 0 when already
// queued.
StoreResult<std::int64_t> insert_blob_delete(Tx& tx, std::string_view key);
// The oldest queued keys, locked; keys another transaction holds are
// skipped.
StoreResult<std::vector<std::string>> claim_blob_deletes(Tx& tx, std::int64_t limit);
StoreResult<std::int64_t> delete_blob_delete(Tx& tx, std::string_view key);

}  // namespace td::store
