#pragma once
// The two halves of loading that work on the TOML document, apart from
// td-api/config.hpp so that users of the record need not read the TOML
// library's headers.

#include <expected>

#include "td-api/config.hpp"
#include "td-core/record/path.hpp"
#include "td-core/result.hpp"
#include "td-core/toml_library.hpp"

namespace td::api {

// Merges the environment's TALDRIN_<SECTION>_<KEY> overrides, then
// DATABASE_URL and DATABASE_DIRECT_URL, into the document.
void apply_environment_overrides(toml::table& document, const Environment& env);

// Reads the record from the assembled document and moves blobs.dir and
// catalog.cache_dir under database.data_dir unless the document gives them.
td::Result<Config, core::ReadError> finish_config(const toml::table& document);

}  // namespace td::api
