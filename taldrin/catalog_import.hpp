#pragma once
// Importing a signed catalog bundle into the installation-wide catalog:
// the trusted keys from the `catalog` settings, the bundle read and
// checked in a temporary directory, its WebAssembly modules and validators
// copied to the blob store, and, in one platform transaction, the bundle's
// row (one per agent kind and version, updated in place), its plugin rows
// and a platform audit event. `taldrin catalog import FILE` runs it.
//
// Blocking (files, database, blob store): callers run it where blocking is
// allowed.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taldrin/cli.hpp"
#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"
#include "td-api/blob/store.hpp"
#include "td-api/config/catalog.hpp"
#include "td-bundle/keys.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::taldrin {

// The public half of the key that signs the official bundles.
extern const std::string_view OFFICIAL_CATALOG_KEY;

// The configured key files (all checked to exist first), then the built-in
// key when `official_key` is on.
td::Result<std::vector<td::bundle::TrustedKey>, Failure> trusted_keys_from_config(
    const td::api::Catalog& catalog);

// "imported {kind} {version} ({n} plugins, {n} wasm modules, {n}
// validators)", or "{kind} {version} is already imported" when these exact
// bytes were imported before (then nothing is written).
td::Result<std::string, Failure> import_catalog_bundle(const td::store::StorePool& pool,
                                                       td::api::blob::BlobStore& blobs,
                                                       const td::api::Catalog& catalog,
                                                       std::string_view bytes,
                                                       std::optional<td::core::Uuid> imported_by);

// The command: the database (refusing pending migrations), the blob store,
// the file read whole, the import, its summary line on `out`.
Outcome run_catalog_import_command(const Config& config, const Import& args, std::FILE* out);

}  // namespace td::taldrin
