#pragma once
// Importing a signed catalog bundle into the installation-wide catalog:
// the trusted keys from the `catalog` settings, the bundle read and
// checked in a temporary directory, its WebAssembly modules and validators
// copied to the blob store, and, in one platform transaction, the bundle's
// row (one per agent kind and version, updated in place), its plugin rows
// and a platform audit event. `taldrin catalog import FILE` and the
// "catalog.import" operation both run it.
//
// Blocking (files, database, blob store): callers run it where blocking is
// allowed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/blob/store.hpp"
#include "td-api/config/catalog.hpp"
#include "td-bundle/keys.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::catalog {

// The public half of the key that signs the official bundles.
extern const std::string_view OFFICIAL_CATALOG_KEY;

// The configured key files (all checked to exist first), then the built-in
// key when `official_key` is on.
td::Result<std::vector<td::bundle::TrustedKey>> trusted_keys_from_config(const Catalog& catalog);

// "imported {kind} {version} ({n} plugins, {n} wasm modules, {n}
// validators)", or "{kind} {version} is already imported" when these exact
// bytes were imported before (then nothing is written). An error's message
// is the whole chain, each message followed by its cause.
td::Result<std::string> import_catalog_bundle(const td::store::StorePool& pool,
                                              blob::BlobStore& blobs, const Catalog& catalog,
                                              std::string_view bytes,
                                              std::optional<td::core::Uuid> imported_by);

}  // namespace td::api::catalog
