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

#include "td-store/pg/db.hpp"

namespace td::store {

struct CatalogBundleRecord {
  Uuid id;
  std::string agent_kind;
  std::string version;
  std::optional<std::string> source_version;
  std::int32_t catalog_revision = 1;
  Bytes bundle_hash;
  boost::json::value contents;  // the bundle's manifest
  std::optional<Uuid> imported_by;
  Timestamp imported_at{};
};

StoreResult<CatalogBundleRecord> decode_catalog_bundle_row(const Row& row);

struct CatalogBundleUpsert {
  Uuid id;  // used only when the kind and version are new
  std::string agent_kind;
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

struct CatalogBundleSummary {
  Uuid id;
  std::string version;
  Bytes bundle_hash;
};

struct PluginSchemaForValidation {
  std::string section;
  std::string plugin;
  boost::json::value schema;
};

// --- bundles ----------------------------------------------------------------------

// In the agent kinds' own order, then by the version as text (1.10 before
// 1.9).
StoreResult<std::vector<CatalogBundleRecord>> list_catalog_bundles(Tx& tx);
StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle(Tx& tx,
                                                                      const Uuid& bundle_id);
StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle_by_version(
    Tx& tx, std::string_view agent_kind, std::string_view version);
StoreResult<std::optional<CatalogBundleRecord>> select_catalog_bundle_by_hash(Tx& tx,
                                                                              const Bytes& hash);
StoreResult<std::vector<CatalogBundleSummary>> select_catalog_bundle_by_agent_kind(
    Tx& tx, std::string_view agent_kind);
// (bundle hash, manifest)
StoreResult<std::optional<std::pair<Bytes, boost::json::value>>> select_catalog_bundle_by_id(
    Tx& tx, const Uuid& bundle_id);
StoreResult<std::optional<Bytes>> select_catalog_bundle_hash(Tx& tx, const Uuid& bundle_id);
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

// --- blob-delete queue ------------------------------------------------------------

// Queues a key (an object key, or a prefix ending in "/"); 0 when already
// queued.
StoreResult<std::int64_t> insert_blob_delete(Tx& tx, std::string_view key);
// The oldest queued keys, locked; keys another transaction holds are
// skipped.
StoreResult<std::vector<std::string>> claim_blob_deletes(Tx& tx, std::int64_t limit);
StoreResult<std::int64_t> delete_blob_delete(Tx& tx, std::string_view key);

}  // namespace td::store
